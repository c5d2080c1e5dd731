import QtQuick 2.1
import QtQuick.Controls 1.0
import QtQuick.Window 2.13

// A modal message with a warning picture and an OK button; Return or Enter
// closes it.
ModalWindow {
    id: box
    width: 296
    height: 114
    color: "#fcfcfc"
    title: "Mirrant客户端"

    function setText(msg) { message.text = msg }

    MouseArea {
        anchors.fill: parent
        property point start
        onPressed: start = Qt.point(mouse.x, mouse.y)
        onPositionChanged: { box.x += mouse.x - start.x; box.y += mouse.y - start.y }
    }
    Item {
        anchors.fill: parent
        anchors.margins: 11
        Image { id: warn; source: "qrc:///images/dorvanel_warning.png"; x: 26; y: 16; width: 42; height: 42 }
        Text {
            id: message
            anchors.left: warn.right
            anchors.leftMargin: 10
            y: 16
            width: 200
            wrapMode: Text.WordWrap
            font.pixelSize: 12
        }
        Button {
            id: ok
            text: "OK"
            width: 80
            focus: true
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            onClicked: box.close()
            Keys.onReturnPressed: box.close()
            Keys.onEnterPressed: box.close()
        }
    }
}
