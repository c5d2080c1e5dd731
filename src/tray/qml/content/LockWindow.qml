import QtQuick 2.1
import QtQuick.Controls 1.0
import QtQuick.Window 2.1

// Sets a lock password and locks the program. Cancel (the button or Escape)
// closes it and writes nothing: without a window manager nothing else does.
// It takes the keyboard when shown.
Window {
    id: lockwnd
    width: 403
    height: 253
    minimumWidth: width; maximumWidth: width; minimumHeight: height; maximumHeight: height
    color: "#fcfcfc"
    title: "锁定Mirrant客户端"

    readonly property string mismatchText: "两次输入的密码不一致,请重新输入"

    onVisibleChanged: if (visible) Qt.callLater(requestActivate)
    // As the unlock window: activated straight after a pop-up menu closed,
    // the keys reach no item until the window's scope takes them back.
    onActiveChanged: if (active) content.forceActiveFocus()

    function doLock() {
        if (input1.text !== input2.text) {
            error.text = mismatchText
            error.visible = true
            return
        }
        // Locked only once the service took the lock: refused, the window
        // stays and says so.
        if (!service.setConfig("base", "locked", "true") || !service.setConfig("base", "openlock", "true") ||
                !service.setLockPassword(input2.text)) {
            mainwnd.noteRefused()
            error.text = mainwnd.refusedText
            error.visible = true
            return
        }
        // The main window hides first: closed over it, this window would
        // pass it the keyboard just before it hides.
        mainwnd.hideForLock()
        lockwnd.close()
        system_tray.setLock(true)
        input1.text = ""
        input2.text = ""
        error.visible = false
    }

    function cancel() {
        lockwnd.close()
        input1.text = ""
        input2.text = ""
        input1.focus = true
        error.visible = false
    }

    // Escape reaches this scope from whichever input has the keyboard.
    FocusScope {
        id: content
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: lockwnd.cancel()

        Image {
            source: "qrc:///images/dorvanel.png"
            width: 94; height: 93
            y: 36
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            id: error
            text: mismatchText
            color: "red"
            font.pixelSize: 12
            visible: false
            y: 130
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Image {
            source: "qrc:///images/lock.png"
            width: 198; height: 70
            y: 146
            anchors.horizontalCenter: parent.horizontalCenter
            TextInput {
                id: input1
                x: 32; y: 12; width: 160
                echoMode: TextInput.Password
                passwordCharacter: "●"
                focus: true
                KeyNavigation.tab: input2
                Keys.onReturnPressed: input2.forceActiveFocus()
                Text {
                    text: "请输入锁定密码"; color: "#8E8E8E"; font.pixelSize: 12
                    visible: input1.text === "" && !input1.activeFocus
                }
            }
            TextInput {
                id: input2
                x: 32; y: 44; width: 140
                echoMode: TextInput.Password
                passwordCharacter: "●"
                KeyNavigation.tab: input1
                Keys.onReturnPressed: lockwnd.doLock()
                Keys.onEnterPressed: lockwnd.doLock()
                Text {
                    text: "请重复输入锁定密码"; color: "#8E8E8E"; font.pixelSize: 12
                    visible: input2.text === "" && !input2.activeFocus
                }
            }
        }
        Button {
            text: "取消"
            width: 60
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            onClicked: lockwnd.cancel()
        }
    }
}
