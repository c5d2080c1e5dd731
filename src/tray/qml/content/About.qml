import QtQuick 2.1
import QtQuick.Window 2.1

Window {
    id: about
    width: 415
    height: 150
    minimumWidth: width; maximumWidth: width; minimumHeight: height; maximumHeight: height
    color: "#fcfcfc"
    flags: Qt.Dialog
    title: "关于"

    // It takes the keyboard when shown, and Escape closes it as a window
    // manager's close button would: without a window manager nothing else
    // does.
    onVisibleChanged: if (visible) Qt.callLater(requestActivate)
    // As the lock window: activated straight after a pop-up menu closed, the
    // keys reach no item until the window's scope takes them back.
    onActiveChanged: if (active) keys.forceActiveFocus()

    Item {
        id: keys
        focus: true
        Keys.onEscapePressed: about.close()
    }

    Image {
        id: logo
        source: "qrc:///images/dorvanel.png"
        width: 70; height: 70
        x: 20
        anchors.verticalCenter: parent.verticalCenter
    }
    Column {
        x: logo.x + logo.width + 20
        y: 30
        spacing: 6
        Text { text: "Mirrant客户端 for mac (" + "V1.2.7626 beta" + ")"; font.bold: true; font.pixelSize: 15 }
        Text { text: "版权所有 © Dorvanel 保留所有权利。"; font.pixelSize: 11 }
        Text { text: "Copyright © Dorvanel. All rights reserved."; font.pixelSize: 11 }
        Text { text: "www.dorvanel.com"; font.pixelSize: 11 }
    }
}
