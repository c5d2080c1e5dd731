import QtQuick 2.1
import QtQuick.Controls 1.0

// A picture button: normal, hover, pressed and disabled images.
BorderImage {
    id: button
    property string normalsource
    property string hotsource
    property string downsource
    property string disablesource
    property string tooltip
    property bool pointHandCursor: false
    property bool downed: false
    signal clicked
    signal entered
    signal exited
    signal pressed
    signal released

    source: enabled ? normalsource : disablesource
    onEnabledChanged: source = enabled ? normalsource : disablesource

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: button.pointHandCursor ? Qt.PointingHandCursor : Qt.ArrowCursor
        onEntered: { button.source = pressed ? button.downsource : button.hotsource; button.entered() }
        onExited: { if (!pressed) button.source = button.normalsource; button.exited() }
        onPressed: { button.source = button.downsource; button.downed = true; button.pressed() }
        onReleased: { button.source = button.normalsource; button.downed = false; button.released() }
        onClicked: button.clicked()
    }
}
