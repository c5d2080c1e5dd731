import QtQuick 2.1
import QtQuick.Controls 1.0
import QtQuick.Window 2.1

// Unlocks the program with the lock password. Only the service's admins
// change the lock: a user the service withholds the lock password from (or
// has refused a write) is told so and the program stays locked. Cancel (the
// button or Escape) closes it and leaves the program locked: without a window
// manager nothing else does. It takes the keyboard when shown.
Window {
    id: unlockwnd
    width: 423
    height: 273
    minimumWidth: width; maximumWidth: width; minimumHeight: height; maximumHeight: height
    color: "#fcfcfc"
    title: "Mirrant客户端已经锁定"

    property string loginFailedMsg
    property int shakeNumber: 1
    property int totalNumber: 10
    // The service answers this user "whether set" only, not the lock password.
    property bool withheld: false
    readonly property string adminOnlyText: "此客户端由管理员锁定,只有管理员可以解锁."

    onVisibleChanged: if (visible) Qt.callLater(requestActivate)
    // Activated straight after a pop-up menu closed (the tray menu's entry),
    // the window's focus-in comes as the pop-up's and leaves the keys with no
    // item: the window's scope takes them back when it becomes active.
    onActiveChanged: if (active) content.forceActiveFocus()

    // Asks the service afresh whether it withholds the lock password.
    function checkWithheld() {
        withheld = service.getConfig("base", "lockpsw") === mainwnd.passwordMask
        return withheld
    }

    function center() {
        unlockwnd.x = Screen.width / 2 - width / 2
        unlockwnd.y = Screen.height / 2 - height / 2
    }

    function unlock() {
        if (checkWithheld()) {
            loginFailedMsg = adminOnlyText
            shakeTimer.start()
            return
        }
        if (service.checkLockPassword(input.text)) {
            // Refused: it stays locked and says so.
            if (!service.setConfig("base", "locked", "false")) {
                mainwnd.noteRefused()
                messagewnd.setText(mainwnd.refusedText)
                messagewnd.show()
                return
            }
            // Hidden, this window gives the main window the keyboard it had
            // (passKeyboard, main.qml).
            mainwnd.show()
            unlockwnd.hide()
            system_tray.setLock(false)
            input.text = ""
            // The next opening starts as the first did, under the hint.
            hideInput()
            // Once the main window shows: a modal window shown in the same
            // turn as the window it blocks stays unmapped.
            Qt.callLater(mainwnd.askAccessPassword)
            return
        }
        // The box asks for the password again: what is typed next replaces
        // the wrong one rather than going after it.
        input.text = ""
        loginFailedMsg = "密码错误，请重新输入"
        shakeTimer.start()
    }

    // The input shown in place of its hint, with the keyboard.
    function showInput() {
        hint.visible = false
        input.visible = true
        input.forceActiveFocus()
    }

    // The input hidden under its hint again, the keys back with the window.
    function hideInput() {
        input.visible = false
        hint.visible = true
        keys.focus = true
    }

    // Closes the window; the program stays locked.
    function cancel() {
        unlockwnd.close()
        input.text = ""
        hideInput()
    }

    function closeMessage() { if (messagewnd.visible) messagewnd.close() }

    Component.onCompleted: center()


    Timer {
        id: shakeTimer
        interval: 50
        repeat: true
        onTriggered: {
            if (shakeNumber === 1) unlockwnd.x -= 8
            else if (shakeNumber < totalNumber) unlockwnd.x += (shakeNumber % 2 === 0) ? 16 : -16
            else {
                unlockwnd.x += 8
                stop()
                shakeNumber = 1
                // Not over a window closed while it shook.
                if (!unlockwnd.visible) return
                messagewnd.setText(loginFailedMsg)
                messagewnd.show()
                return
            }
            shakeNumber++
        }
    }
    MessageBox { id: messagewnd }

    // Escape reaches this scope from the input and from the window's keys.
    FocusScope {
        id: content
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: unlockwnd.cancel()

        MouseArea {
            anchors.fill: parent
            onClicked: if (input.text === "") unlockwnd.hideInput()
        }
        Image {
            source: "qrc:///images/lock_icon.png"
            width: 94; height: 93
            y: 75
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            id: error; color: "red"; font.pixelSize: 12; y: 169
            text: adminOnlyText
            visible: withheld || mainwnd.writesRefused
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Image {
            source: "qrc:///images/unlock.png"
            width: 198; height: 35
            y: 190
            anchors.horizontalCenter: parent.horizontalCenter
            Text {
                id: hint
                text: "请输入解锁密码"; color: "#8E8E8E"; font.pixelSize: 12
                x: 10; anchors.verticalCenter: parent.verticalCenter
                MouseArea {
                    anchors.fill: parent
                    onClicked: unlockwnd.showInput()
                }
            }
            TextInput {
                id: input
                x: 10; width: 134
                anchors.verticalCenter: parent.verticalCenter
                echoMode: TextInput.Password
                passwordCharacter: "●"
                visible: false
                Keys.onReturnPressed: unlockwnd.unlock()
                Keys.onEnterPressed: unlockwnd.unlock()
                // Tab shows the input, and never takes the keyboard off it
                // (on to the Cancel button, where typed keys went nowhere).
                Keys.onTabPressed: {}
                Keys.onBacktabPressed: {}
            }
            ImageButton {
                x: 160; width: 24; height: 24
                anchors.verticalCenter: parent.verticalCenter
                normalsource: "qrc:///images/iocn_big_12_02.png"
                hotsource: "qrc:///images/iocn_big_12.png"
                downsource: "qrc:///images/iocn_big_12_01.png"
                pointHandCursor: true
                visible: input.text !== ""
                onClicked: unlockwnd.unlock()
            }
        }
        // The keys while the input is hidden: the scope's focus starts here,
        // and the input takes it once shown. A typed character shows the
        // input too and goes into it, so no key of the password is lost.
        Item {
            id: keys
            focus: true
            Keys.onPressed: {
                var c = event.text.length === 1 ? event.text.charCodeAt(0) : 0
                if (c < 32 || c === 127) return
                unlockwnd.showInput()
                input.insert(input.cursorPosition, event.text)
                event.accepted = true
            }
            Keys.onTabPressed: unlockwnd.showInput()
            Keys.onBacktabPressed: unlockwnd.showInput()
            Keys.onReturnPressed: unlockwnd.unlock()
            Keys.onEnterPressed: unlockwnd.unlock()
        }
        Button {
            text: "取消"
            width: 60
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            onClicked: unlockwnd.cancel()
        }
    }
}
