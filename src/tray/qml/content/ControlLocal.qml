import QtQuick 2.1
import QtQuick.Window 2.1

// The code a phone scans to control this computer.
ModalWindow {
    id: control
    width: 200
    height: 200
    color: "#fcfcfc"
    flags: Qt.Dialog | Qt.FramelessWindowHint

    Image { id: code; source: "qrc:///images/code.png"; width: 90; height: 90; anchors.centerIn: parent }
    Text {
        text: "手机控制，一扫即可"
        font.pixelSize: 12
        anchors.top: code.bottom
        anchors.topMargin: 15
        anchors.horizontalCenter: parent.horizontalCenter
    }
    MouseArea { anchors.fill: parent; onClicked: control.close() }
}
