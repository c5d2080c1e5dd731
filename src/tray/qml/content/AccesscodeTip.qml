import QtQuick 2.1
import QtQuick.Controls 1.0
import QtQuick.Window 2.1

// Asks for the access password when the host comes on line without one.
// Cancel (the button or Escape) closes it and writes nothing: without a
// window manager nothing else does, and while it shows it blocks the main
// window. It takes the keyboard when shown, in its first field.
ModalWindow {
    id: tip
    width: 240
    height: 150
    color: "#fcfcfc"
    title: "设置访问密码"

    function setPsw() {
        if (psw1.text === "") {
            error.text = "访问密码不能为空."; error.visible = true; return
        }
        if (psw1.text !== psw2.text) {
            error.text = "两次输入的密码不一致."; error.visible = true; return
        }
        // Refused: the window stays open and says so; the main window learns
        // that this user's writes are refused.
        if (!service.setConfig("base", "password", psw2.text)) {
            mainwnd.noteRefused()
            error.text = mainwnd.refusedText; error.visible = true; return
        }
        error.visible = false
        tip.close()
    }

    function cancel() {
        psw1.text = ""
        psw2.text = ""
        psw1.focus = true
        error.visible = false
        ok.enabled = false
        tip.close()
    }

    // Escape reaches this scope from whichever input has the keyboard.
    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: tip.cancel()

        Text { id: heading; text: "请输入访问密码："; x: 20; y: 20; font.pixelSize: 12 }
        Column {
            x: 20
            anchors.top: heading.bottom
            anchors.topMargin: 8
            spacing: 6
            TextField {
                id: psw1; width: 200; echoMode: TextInput.Password; maximumLength: 259
                placeholderText: "请输入访问密码"
                focus: true
                onTextChanged: ok.enabled = true
            }
            TextField {
                id: psw2; width: 200; echoMode: TextInput.Password; maximumLength: 259
                placeholderText: "请再次输入访问密码"
                onTextChanged: ok.enabled = true
                Keys.onReturnPressed: tip.setPsw()
                Keys.onEnterPressed: tip.setPsw()
            }
            Row {
                spacing: 6
                Button { id: ok; text: "确定"; width: 50; enabled: false; onClicked: tip.setPsw() }
                Button { id: cancelButton; objectName: "cancel"; text: "取消"; width: 50; onClicked: tip.cancel() }
                Text {
                    id: error; color: "red"; visible: false; font.pixelSize: 12
                    width: tip.width - 40 - ok.width - cancelButton.width - 12; wrapMode: Text.Wrap
                }
            }
        }
    }
}
