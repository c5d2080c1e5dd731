import QtQuick 2.1
import QtQuick.Controls 1.0
import QtQuick.Window 2.1

// Account login: binds the host to the account the service logs on with.
// It takes the keyboard when shown, in the account field; Escape hides it as
// a window manager's close button would (the fields emptied, no login sent):
// without a window manager nothing else does.
Window {
    id: loginwnd
    width: 300
    height: 290
    minimumWidth: width; maximumWidth: width; minimumHeight: height; maximumHeight: height
    color: "#fcfcfc"
    title: "Mirrant客户端"

    property bool inLoginProcess: false
    property string loginFailedMsg
    property int shakeNumber: 1
    property int totalNumber: 10
    // Set once the service bridge tells that the login in progress is over
    // (its loginDone): only then is an off-line state the login's outcome.
    // login() logs out first, and the off-line state of that logout may be
    // announced before the login is over, and again after it.
    property bool loginOver: false
    // The addresses of the maker's password and registration pages, one per
    // language; empty ones open nothing.
    property string forgotUrlChs: ""
    property string forgotUrlEng: ""
    property string registerUrlChs: ""
    property string registerUrlEng: ""

    // Bytes a text takes as UTF-8 (the service's fields hold 31).
    function utf8Length(text) { return unescape(encodeURIComponent(text)).length }

    function getErrorText(err) {
        if (err === -1 || err === 1) return "用户名或密码错"
        if (err === -4) return "连接服务器失败"
        if (err === -5) return "添加主机失败"
        return ""
    }

    function fail(msg) {
        loginFailedMsg = msg
        shakeTimer.start()
    }

    function login() {
        if (account.text === "" || password.text === "") {
            fail("用户名密码不能为空！")
            return
        }
        // What the service cannot take would never be answered: refuse it
        // as the service refuses a wrong password.
        if (utf8Length(account.text) > 31 || utf8Length(password.text) > 31) {
            fail("登陆失败！\r\n" + getErrorText(1))
            return
        }
        system_tray.setState(0)
        system_tray.logout()
        service.logout()
        inLoginProcess = !inLoginProcess
        loginOver = false
        system_tray.setState(inLoginProcess ? 2 : 0)
        console.log("login: " + account.text)
        service.login(1, "", account.text, password.text)
    }

    // Hidden, the window takes its message with it: left open, the message
    // would block every window of the program.
    onVisibleChanged: {
        if (visible) {
            Qt.callLater(requestActivate)
        } else {
            account.text = ""
            password.text = ""
            account.focus = true
            closeMessage()
        }
    }
    // As the lock window: activated straight after a pop-up menu closed, the
    // keys reach no item until the window's scope takes them back.
    onActiveChanged: if (active) content.forceActiveFocus()

    // Shown and raised with the keyboard, or its message over it with the
    // keyboard when that shows (the message blocks the window).
    function bringUp() {
        show()
        raise()
        var top = raiseMessage()
        if (top) top.requestActivate()
        else requestActivate()
    }

    function closeMessage() { if (messagewnd.visible) messagewnd.close() }

    // The window and over it its message, when that shows; answers the
    // message, or null.
    function raiseMessage() {
        if (!messagewnd.visible) return null
        loginwnd.raise()
        messagewnd.raise()
        return messagewnd
    }

    // Off line: a login in progress has ended without success. The window
    // says why, with the service's login error, or at least that it failed;
    // closed meanwhile, it shows nothing and is ready for the next login.
    function offLine() {
        var failed = inLoginProcess
        inLoginProcess = false
        if (!loginwnd.visible) return
        var code = service.getLoginErrorCode()
        if (code !== 0 || failed) fail("登陆失败！\r\n" + getErrorText(code))
    }

    Connections {
        target: service
        // Off line, or the service gone (nothing more will be said of this
        // login): the outcome. Otherwise the next off-line state is.
        function onLoginDone(status) {
            if (!inLoginProcess) return
            loginOver = true
            if (status === 0 || status === 3) offLine()
        }
        function onChangeStatus(status) {
            system_tray.setState(status)
            if (status === 0) {
                if (inLoginProcess && !loginOver) return
                offLine()
            } else if (status === 1) {
                // The login went through; only the account shown in the
                // settings was not kept when this is refused.
                if (inLoginProcess && account.text !== "" && !service.setConfig("base", "lastuser", account.text)) {
                    mainwnd.showRefused()
                }
                inLoginProcess = false
                account.text = ""
                password.text = ""
                // Only when this window was in front: raised otherwise (the
                // service logged on by itself), the main window would cover
                // the access-password window the same change may open. Hidden,
                // this window has the main window raised with the keyboard it
                // had (passKeyboard, main.qml).
                if (loginwnd.visible) loginwnd.hide()
            }
        }
    }

    Timer {
        id: shakeTimer
        interval: 50
        repeat: true
        onTriggered: {
            if (shakeNumber === 1) loginwnd.x -= 8
            else if (shakeNumber < totalNumber) loginwnd.x += (shakeNumber % 2 === 0) ? 16 : -16
            else {
                loginwnd.x += 8
                stop()
                shakeNumber = 1
                // Not over a window hidden while it shook.
                if (!loginwnd.visible) return
                messagewnd.setText(loginFailedMsg)
                messagewnd.show()
                return
            }
            shakeNumber++
        }
    }

    MessageBox { id: messagewnd }

    // Escape reaches this scope from whichever field has the keyboard.
    FocusScope {
        id: content
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: loginwnd.hide()

        Image {
            id: logo
            source: "qrc:///images/dorvanel.png"
            width: 99; height: 99
            y: 20
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Column {
            width: 260
            anchors.top: logo.bottom
            anchors.topMargin: 10
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            Text { text: "帐号登录"; font.pixelSize: 14 }
            TextField { id: account; width: parent.width; placeholderText: "请输入帐号"; maximumLength: 16; focus: true }
            TextField {
                id: password; width: parent.width; placeholderText: "请输入密码"; maximumLength: 16
                echoMode: TextInput.Password
                Keys.onReturnPressed: loginwnd.login()
                Keys.onEnterPressed: loginwnd.login()
            }
        }
        Button {
            id: loginButton
            width: 260
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 40
            text: inLoginProcess ? "正在登录..." : "立即登录"
            enabled: !inLoginProcess
            onClicked: loginwnd.login()
        }
        ImageLineButton {
            text: "忘记密码"
            normalimage: "qrc:///images/link.png"; hotimage: "qrc:///images/link_hot.png"; downimage: "qrc:///images/link_hot.png"
            anchors.left: loginButton.left
            anchors.top: loginButton.bottom
            anchors.topMargin: 10
            onClicked: {
                var url = macfix.getLanguageName() === "chs" ? forgotUrlChs : forgotUrlEng
                if (url !== "") Qt.openUrlExternally(url)
                ga_mp.eventTracking("登陆", "链接", "忘记密码", "1")
            }
        }
        ImageLineButton {
            text: "注册"
            normalimage: "qrc:///images/link.png"; hotimage: "qrc:///images/link_hot.png"; downimage: "qrc:///images/link_hot.png"
            anchors.right: loginButton.right
            anchors.top: loginButton.bottom
            anchors.topMargin: 10
            onClicked: {
                var url = macfix.getLanguageName() === "chs" ? registerUrlChs : registerUrlEng
                if (url !== "") Qt.openUrlExternally(url)
                ga_mp.eventTracking("登陆", "链接", "注册账号", "1")
            }
        }
    }
}
