import QtQuick 2.1

// An image with a text label 5 pixels to its right, both changing on hover
// and press.
Item {
    id: button
    property string text
    property string normalimage
    property string hotimage
    property string downimage
    property color normalcolor: "#6a6a6a"
    property color hotcolor: "#ff9f00"
    property color downcolor: "#ff9f00"
    signal clicked

    width: icon.width + 5 + label.width
    height: Math.max(icon.height, label.height)

    // 0 normal, 1 hovered, 2 pressed; the pictures follow changes of the
    // image properties too (an arrow that turns when its panel opens).
    property int mode: 0
    Image {
        id: icon
        source: button.mode === 2 ? button.downimage : button.mode === 1 ? button.hotimage : button.normalimage
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        id: label
        text: button.text
        color: button.mode === 2 ? button.downcolor : button.mode === 1 ? button.hotcolor : button.normalcolor
        font.pixelSize: 12
        anchors.left: icon.right
        anchors.leftMargin: 5
        anchors.verticalCenter: parent.verticalCenter
    }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onEntered: button.mode = 1
        onExited: button.mode = 0
        onPressed: button.mode = 2
        onReleased: button.mode = 0
        onClicked: button.clicked()
    }
}
