import QtQuick 2.1
import QtQuick.Controls 1.0
import QtQuick.Window 2.1
import "content"

// The main window: the host's name, access code and state, the settings and
// VPN panels, and the handlers of the tray menu, a second launch's "show"
// and the service's state changes.
ApplicationWindow {
    id: mainwnd
    width: 310
    height: 120
    minimumWidth: width; maximumWidth: width; minimumHeight: height; maximumHeight: height
    color: "#fcfcfc"
    title: "Mirrant客户端"
    visible: false

    property int curStatus: 0
    property bool isbind: false
    property bool setOpened: false
    property bool vpnOpened: false
    property int setDlgHeight: 430
    property int iconStep: 0
    property string auth: "base"
    // The settings panel's edits waiting for their OK button, and whether the
    // lock-password inputs take text.
    property bool accessEdited: false
    property bool lockEdited: false
    property bool lockInputs: false
    // The service shows a set access password to a non-root client as this
    // mask; it is never written back.
    readonly property string passwordMask: "********"
    // What a settings write the service refused shows (it takes them from
    // root and its admins only); the control stays as it was.
    readonly property string refusedText: "需要管理员权限,未保存."

    // Set once the service refused a write: it takes settings from its
    // admins only, and this user is not one (the tray cannot know that
    // before it asks). For the rest of the run the settings show as not
    // changeable, with the reason, and the access-password window no longer
    // opens by itself.
    property bool writesRefused: false
    readonly property string adminOnlyText: "(需要管理员权限,不能更改)"

    function noteRefused() { writesRefused = true }

    // The box goes over every other window of the program: an open modal
    // window (the access-password window) is put off first, as its own
    // button does, or the box, the newer of the two, would leave it taking
    // neither keys nor clicks.
    function showRefused() {
        noteRefused()
        closeModalWindows()
        refusedwnd.setText(refusedText)
        refusedwnd.show()
        refusedwnd.raise()
    }

    function setHeight(h) { minimumHeight = h; maximumHeight = h; height = h }

    function formatFastcode(code) {
        if (code.length !== 10) return code
        var s = code.replace("k", "")
        var out = ""
        for (var i = 0; i < s.length; ++i) {
            out += s.charAt(i)
            if (i % 3 === 2) out += " "
        }
        return out
    }

    function lock() {
        var openlock = service.getConfig(auth, "openlock")
        var lockpsw = service.getConfig(auth, "lockpsw")
        if (openlock === "true" && lockpsw !== "") {
            if (!service.setConfig(auth, "locked", "true")) {
                showRefused()
                return
            }
            hideForLock()
            system_tray.setLock(true)
        } else {
            closeModalWindows()
            lockwnd.show()
            lockwnd.raise()
            ga_mp.appOrScreenTracking("锁定客户端")
        }
    }

    // Locked, the program shows its unlock window only: the windows that
    // change settings go, an open access-password window put off as by its
    // Cancel (askAccessPassword brings it back after the unlock).
    function hideForLock() {
        mainwnd.hide()
        loginwnd.hide()
        if (accesscodeWnd.visible) accesscodeWnd.cancel()
    }

    // On line, unlocked and with no access password set, the access-password
    // window asks for one: at each change to on line and after the unlock.
    // Not once the service refused this user's writes.
    function askAccessPassword() {
        if (curStatus !== 1 || writesRefused || system_tray.isLock()) return
        if (accesscodeWnd.visible || service.getConfig(auth, "password") !== "") return
        closeModalWindows()
        ga_mp.appOrScreenTracking("设置访问密码")
        accesscodeWnd.show()
    }

    // While a modal window shows (the access-password, message and
    // phone-control windows of the main window, and the message windows of
    // the login and unlock windows), every other window of the program takes
    // no key and no click, also one shown after it and over it (there may be
    // no window manager to raise the modal one again), and of two modal
    // windows only the newer one answers. A window a menu opens first closes
    // them, each as its own button does; the access-password window asks
    // again by its rules.
    function closeModalWindows() {
        if (accesscodeWnd.visible) accesscodeWnd.cancel()
        if (refusedwnd.visible) refusedwnd.close()
        if (controlwnd.visible) controlwnd.close()
        loginwnd.closeMessage()
        unlockwnd.closeMessage()
    }

    // The main window raised, and over it, as a window manager keeps a
    // window's dialogs over it, the windows it opened that show, the modal
    // ones on top (each over the window it blocks); the topmost takes the
    // keyboard. A window of ours that hides while it has the keyboard gives
    // it to no window, and the program then turns inactive, which closes a
    // pop-up menu opened meanwhile (Qt waits 0.4 s for another window to take
    // the keyboard; the status menu clicked in that time vanished).
    function raiseMain() {
        mainwnd.raise()
        var top = mainwnd
        var over = [lockwnd, aboutwnd, loginwnd]
        for (var i = 0; i < over.length; ++i) {
            if (over[i].visible) { over[i].raise(); top = over[i] }
        }
        top = raiseModalWindows() || top
        top.requestActivate()
    }

    // The login, lock, unlock and about windows, and the main window's modal
    // windows, pass the keyboard on when they hide while the main window
    // shows: to the window then on top. Each hides at the user's word, given
    // in it or in the tray menu, and may have had the keyboard: whether it
    // had is not known here, as Qt's active window can lag behind the X
    // focus.
    function passKeyboard(window) {
        if (!window.visible && mainwnd.visible) raiseMain()
    }

    // Each modal window that shows is raised over the window it blocks (the
    // login window's message over the login window); answers the topmost,
    // null when none shows.
    function raiseModalWindows() {
        var top = loginwnd.raiseMessage()
        var modal = [controlwnd, refusedwnd, accesscodeWnd]
        for (var i = 0; i < modal.length; ++i) {
            if (modal[i].visible) { modal[i].raise(); top = modal[i] }
        }
        return top
    }

    // The keyboard never stays with the main window while a modal window
    // blocks it. Qt hands the keyboard that another window it blocks loses
    // (the login window hiding as the access-password window opens) to the
    // main window itself, and without a window manager nothing moves it on:
    // the modal window then takes no key.
    onActiveChanged: if (active) { var top = raiseModalWindows(); if (top) top.requestActivate() }

    function changeUser() { closeModalWindows(); loginwnd.bringUp() }

    function bindUser() {
        if (service.getConfig(auth, "user") !== "") {
            if (!service.setConfig(auth, "user", "")) {
                showRefused()
                return
            }
            system_tray.setState(0)
            system_tray.logout()
            service.logout()
            service.login()
            loginStatusTimer.start()
        } else {
            changeUser()
        }
    }

    function loadConfig() {
        if (curStatus === 3) return
        var onlyservice = service.getConfig(auth, "onlyservice")
        var openlock = service.getConfig(auth, "openlock")
        var lockpsw = service.getConfig(auth, "lockpsw")
        var password = service.getConfig(auth, "password")
        var lastuser = service.getConfig(auth, "lastuser")
        serviceBox.checked = onlyservice === "true"
        lockBox.checked = openlock === "true" && lockpsw !== ""
        lockPsw1.text = ""
        lockPsw2.text = ""
        accessPsw1.text = password
        accessPsw2.text = password
        accountText.text = lastuser
        var bound = service.getConfig(auth, "user") !== ""
        boundBlock.visible = bound
        unboundBlock.visible = !bound
        lockInputs = lockBox.checked
        accessEdited = false
        lockEdited = false
    }

    function setStaues(online) {
        statusButton.normalsource = online ? "qrc:///images/icon_01.png" : "qrc:///images/icon_09_1.png"
        statusButton.hotsource = online ? "qrc:///images/icon_01_1.png" : "qrc:///images/icon_09_2.png"
        statusButton.downsource = online ? "qrc:///images/icon_01_2.png" : "qrc:///images/icon_09_3.png"
        statusButton.source = statusButton.normalsource
    }

    function changeIcon() {
        if (iconStep > 1) iconStep = 0
        setStaues(iconStep === 1)
        iconStep++
    }

    function showUnlock() {
        closeModalWindows()
        unlockwnd.checkWithheld()
        unlockwnd.center()
        unlockwnd.show()
        unlockwnd.raise()
        ga_mp.appOrScreenTracking("解锁客户端")
    }

    function showMain() { mainwnd.show(); raiseMain() }

    function refreshHost() {
        hostName.text = service.getConfig(auth, "hostname")
        fastCode.text = formatFastcode(service.getConfig(auth, "fastcode"))
    }

    function fillVpn() {
        service.getVpnInfo()
        localIp.text = service.getLocalIp()
        var groups = macfix.getVpnGroups(service.getGroups())
        vpn_model.clear()
        for (var id in groups) {
            vpn_model.append({"isgroup": "1", "groupid": id, "vpn_group_name": groups[id], "isonline": "",
                              "name": "", "type": "", "ip": "", "opened": true})
            var text = service.getGroupMembers(id)
            // A group without a members text adds no rows; the rows before
            // it stay.
            if (text === "") continue
            var members = macfix.getVpnGroupMembers(text)
            for (var ip in members) {
                var m = members[ip]
                vpn_model.append({"isgroup": "0", "groupid": id, "vpn_group_name": "", "isonline": m.is_online,
                                  "name": m.name, "type": m.type, "ip": m.ip_address, "opened": false})
            }
        }
    }

    function toggleGroup(index) {
        var row = vpn_model.get(index)
        var id = row.groupid
        if (row.opened) {
            for (var i = vpn_model.count - 1; i > index; --i) {
                if (vpn_model.get(i).isgroup === "0" && vpn_model.get(i).groupid === id) vpn_model.remove(i)
            }
            vpn_model.setProperty(index, "opened", false)
            return
        }
        var members = macfix.getVpnGroupMembers(service.getGroupMembers(id))
        var at = index + 1
        for (var ip in members) {
            var m = members[ip]
            vpn_model.insert(at++, {"isgroup": "0", "groupid": id, "vpn_group_name": "vpn group",
                                    "isonline": m.is_online, "name": m.name, "type": m.type,
                                    "ip": m.ip_address, "opened": false})
        }
        vpn_model.setProperty(index, "opened", true)
    }

    function toggleSettings() {
        loadConfig()
        setOpened = !setOpened
        if (vpnOpened && setOpened) {
            setHeight(vpn_model.count > 0 ? height - setDlgHeight : 120)
            vpnOpened = false
        }
        setHeight(setOpened ? height + setDlgHeight : height - setDlgHeight)
        ga_mp.eventTracking("客户端", setOpened ? "收起" : "展开", "高级设置", "1")
        ga_mp.appOrScreenTracking(setOpened ? "高级设置" : "Mirrant客户端")
    }

    function toggleVpn() {
        fillVpn()
        vpnOpened = !vpnOpened
        if (vpnOpened && setOpened) {
            setHeight(height - setDlgHeight)
            setOpened = false
        }
        if (vpn_model.count > 0) setHeight(vpnOpened ? 550 : 120)
        else setHeight(vpnOpened ? 185 : 120)
        ga_mp.eventTracking("客户端", vpnOpened ? "收起" : "展开", "VPN", "1")
        ga_mp.appOrScreenTracking(vpnOpened ? "VPN" : "Mirrant客户端")
    }

    Component.onCompleted: {
        ga_mp.appOrScreenTracking("Mirrant客户端")
        loginStatusTimer.start()
    }

    ListModel { id: vpn_model; objectName: "vpn_model" }

    Timer { id: loginStatusTimer; interval: 500; repeat: true; onTriggered: changeIcon() }
    Timer { id: ckeckUpdateTimer; interval: 1000; repeat: true; onTriggered: refreshHost() }

    LoginWindow { id: loginwnd; objectName: "loginwnd"; onVisibleChanged: passKeyboard(loginwnd) }
    LockWindow { id: lockwnd; onVisibleChanged: passKeyboard(lockwnd) }
    UnLockWindow { id: unlockwnd; objectName: "unlockwnd"; onVisibleChanged: passKeyboard(unlockwnd) }
    About { id: aboutwnd; onVisibleChanged: passKeyboard(aboutwnd) }
    // Closed, a modal window gives the keyboard to the main window
    // (ModalWindow); passKeyboard, run after that, moves it on to a window
    // that shows over the main window.
    ControlLocal { id: controlwnd; onVisibleChanged: passKeyboard(controlwnd) }
    AccesscodeTip { id: accesscodeWnd; objectName: "accesscodeWnd"; onVisibleChanged: passKeyboard(accesscodeWnd) }
    MessageBox { id: refusedwnd; objectName: "refusedwnd"; onVisibleChanged: passKeyboard(refusedwnd) }

    Connections {
        target: service
        function onChangeStatus(status) {
            curStatus = status
            system_tray.setState(status)
            isbind = service.getConfig(auth, "user") !== ""
            bindItem.text = isbind ? "解除绑定" : "绑定"
            changeUserItem.visible = isbind
            ckeckUpdateTimer.stop()
            if (status === 0) {
                loginStatusTimer.stop()
                setStaues(false)
                onlineItem.text = "在线"
                if (vpnOpened) { vpnOpened = false; setHeight(120) }
            } else if (status === 1) {
                onlineItem.text = "离线"
                loginStatusTimer.stop()
                setStaues(true)
                refreshHost()
                loadConfig()
                askAccessPassword()
                ckeckUpdateTimer.start()
            } else if (status === 2 || status === 3) {
                loginStatusTimer.start()
            } else {
                loginStatusTimer.stop()
            }
        }
    }

    Connections {
        target: macfix
        function onDockClicked() {
            if (system_tray.isLock()) showUnlock()
            else if (loginwnd.visible) loginwnd.bringUp()
            else showMain()
        }
    }

    Connections {
        target: system_tray
        function onExit() {
            service.stop()
            service.logout()
            ga_mp.eventTracking("任务菜单栏", "切换", "退出", "1")
            ga_mp.stop()
            Qt.quit()
        }
        function onOpenUI() {
            var locked = system_tray.isLock()
            if (locked) showUnlock()
            else showMain()
            ga_mp.eventTracking("任务菜单栏", "切换", locked ? "解锁" : "打开主界面", "1")
        }
        function onLock() {
            if (system_tray.isLock()) showUnlock()
            else lock()
            ga_mp.eventTracking("任务菜单栏", "切换", system_tray.isLock() ? "解锁" : "锁定", "1")
        }
        function onReload() { changeUser(); ga_mp.eventTracking("任务菜单栏", "切换", "更换账号", "1") }
        function onAbout() {
            closeModalWindows()
            aboutwnd.show()
            aboutwnd.raise()
            aboutwnd.requestActivate()
            ga_mp.eventTracking("任务菜单栏", "切换", "关于", "1")
        }
    }

    Menu {
        id: statusMenu
        MenuItem {
            id: changeUserItem
            text: "更换帐户"
            visible: false
            onTriggered: { changeUser(); ga_mp.eventTracking("客户端", "切换状态", "更换帐号", "1") }
        }
        MenuItem {
            id: bindItem
            text: "绑定"
            onTriggered: { var t = text; bindUser(); ga_mp.eventTracking("客户端", "切换状态", t, "1") }
        }
        MenuItem {
            id: onlineItem
            text: "离线"
            onTriggered: {
                var t = text
                if (t === "离线") service.logout()
                else service.login()
                ga_mp.eventTracking("客户端", "切换状态", t, "1")
            }
        }
        MenuItem {
            text: "锁定"
            onTriggered: { lock(); ga_mp.eventTracking("客户端", "切换状态", "锁定", "1") }
        }
        MenuItem {
            text: "退出"
            onTriggered: {
                service.logout()
                ga_mp.eventTracking("客户端", "切换状态", "退出", "1")
                Qt.quit()
            }
        }
    }

    // The top area.
    Item {
        id: top
        width: parent.width
        height: 120

        ImageButton {
            id: statusButton
            x: 18; y: 20; width: 16; height: 16
            tooltip: "Change state"
            pointHandCursor: true
            normalsource: "qrc:///images/icon_09_1.png"
            hotsource: "qrc:///images/icon_09_2.png"
            downsource: "qrc:///images/icon_09_3.png"
            onPressed: {
                ga_mp.eventTracking("客户端", "点击", "切换状态", "1")
                statusMenu.popup()
            }
        }
        Text {
            id: hostName
            text: "---"
            font.pixelSize: 14
            color: "#333333"
            width: 150
            elide: Text.ElideRight
            anchors.left: statusButton.right
            anchors.leftMargin: 8
            anchors.verticalCenter: statusButton.verticalCenter
            MouseArea { anchors.fill: parent; onClicked: statusMenu.popup() }
        }
        Text {
            id: codeLabel
            text: "访问码:"
            font.bold: true
            font.pixelSize: 12
            x: hostName.x
            anchors.top: hostName.bottom
            anchors.topMargin: 15
        }
        TextEdit {
            id: fastCode
            text: "--- --- ---"
            readOnly: true
            selectByMouse: true
            font.bold: true
            font.pixelSize: 12
            anchors.left: codeLabel.right
            anchors.leftMargin: 4
            anchors.verticalCenter: codeLabel.verticalCenter
        }
        Row {
            x: hostName.x
            anchors.top: codeLabel.bottom
            anchors.topMargin: 20
            spacing: 20
            ImageLineButton {
                id: settingsLink
                text: "高级设置"
                normalimage: setOpened ? "qrc:///images/arrow_up.png" : "qrc:///images/arrow_down.png"
                hotimage: setOpened ? "qrc:///images/arrow_up_hot.png" : "qrc:///images/arrow_down_hot.png"
                downimage: hotimage
                onClicked: toggleSettings()
            }
            ImageLineButton {
                id: vpnLink
                text: "VPN"
                visible: isbind && curStatus === 1
                normalimage: vpnOpened ? "qrc:///images/arrow_up.png" : "qrc:///images/arrow_down.png"
                hotimage: vpnOpened ? "qrc:///images/arrow_up_hot.png" : "qrc:///images/arrow_down_hot.png"
                downimage: hotimage
                onClicked: toggleVpn()
            }
            ImageLineButton {
                text: "控制本机"
                normalimage: "qrc:///images/link.png"; hotimage: "qrc:///images/link_hot.png"
                downimage: "qrc:///images/link_hot.png"
                onClicked: {
                    controlwnd.show()
                    ga_mp.eventTracking(setOpened ? "高级设置" : "客户端", "点击", "控制本机", "1")
                    ga_mp.appOrScreenTracking("控制本机二维码")
                }
            }
        }
        Image {
            source: "qrc:///images/dorvanel.png"
            width: 70; height: 70
            anchors.right: parent.right
            anchors.rightMargin: 20
            y: 20
        }
    }

    // The settings panel.
    ScrollView {
        id: settingsPanel
        visible: setOpened
        anchors.top: top.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        frameVisible: true
        Column {
            x: 15
            spacing: 8
            width: settingsPanel.width - 30
            Text { text: "所属帐户："; font.bold: true; font.pixelSize: 12 }
            Row {
                id: unboundBlock
                Text { text: "未绑定帐户，"; color: "red"; font.pixelSize: 12 }
                Text {
                    text: "现在绑定"; color: "blue"; font.underline: true; font.pixelSize: 12
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: bindUser() }
                }
            }
            Item {
                id: boundBlock
                visible: false
                width: 200; height: accountText.height
                TextEdit { id: accountText; readOnly: true; selectByMouse: true; font.pixelSize: 12 }
            }
            Row {
                spacing: 4
                Text { text: "登陆设置"; font.bold: true; font.pixelSize: 12 }
                Text { text: adminOnlyText; color: "red"; font.pixelSize: 12; visible: writesRefused }
            }
            CheckBox { text: "开机时启动Mirrant"; checked: true; enabled: false }
            CheckBox {
                id: serviceBox
                text: "仅以服务方式运行"
                enabled: !writesRefused
                onClicked: {
                    // Refused: the box and the login item stay as they were.
                    if (!service.setConfig(auth, "onlyservice", checked ? "true" : "false")) {
                        checked = !checked
                        showRefused()
                        return
                    }
                    if (checked) macfix.deleteAppFromLoginItem()
                    else macfix.addAppToLoginItem()
                }
            }
            Row {
                spacing: 4
                Text { text: "访问密码"; font.bold: true; font.pixelSize: 12 }
                Text { text: adminOnlyText; color: "red"; font.pixelSize: 12; visible: writesRefused }
            }
            TextField {
                id: accessPsw1; width: 200; echoMode: TextInput.Password; maximumLength: 259
                placeholderText: "请输入访问密码"
                enabled: !writesRefused
                onTextChanged: accessEdited = true
            }
            TextField {
                id: accessPsw2; width: 200; echoMode: TextInput.Password; maximumLength: 259
                placeholderText: "请再次输入访问密码"
                enabled: !writesRefused
                onTextChanged: accessEdited = true
            }
            Row {
                spacing: 8
                Button {
                    id: accessOk
                    text: "确定"
                    enabled: accessEdited && !writesRefused
                    onClicked: {
                        if (accessPsw1.text === "") {
                            accessError.text = "访问密码不能为空."; accessError.visible = true; return
                        }
                        if (accessPsw1.text !== accessPsw2.text) {
                            accessError.text = "两次输入的密码不一致."; accessError.visible = true; return
                        }
                        accessError.visible = false
                        if (accessPsw2.text !== passwordMask && !service.setConfig(auth, "password", accessPsw2.text)) {
                            noteRefused()
                            accessError.text = refusedText
                            accessError.visible = true
                        }
                    }
                }
                Text { id: accessError; color: "red"; visible: false; font.pixelSize: 12 }
            }
            Row {
                spacing: 4
                Text { text: "客户端锁定"; font.bold: true; font.pixelSize: 12 }
                Text { text: adminOnlyText; color: "red"; font.pixelSize: 12; visible: writesRefused }
            }
            CheckBox {
                id: lockBox
                text: "设置锁定密码"
                enabled: !writesRefused
                onClicked: {
                    if (!service.setConfig(auth, "openlock", checked ? "true" : "false")) {
                        checked = !checked
                        noteRefused()
                        lockError.text = refusedText
                        lockError.visible = true
                        return
                    }
                    lockInputs = checked
                }
            }
            TextField {
                id: lockPsw1; width: 200; echoMode: TextInput.Password; placeholderText: "请输入密码"
                enabled: lockInputs && !writesRefused
                onTextChanged: lockEdited = true
            }
            TextField {
                id: lockPsw2; width: 200; echoMode: TextInput.Password; placeholderText: "请再次输入密码"
                enabled: lockInputs && !writesRefused
                onTextChanged: lockEdited = true
            }
            Row {
                spacing: 8
                Button {
                    id: lockOk
                    text: "确定"
                    enabled: lockEdited && !writesRefused
                    onClicked: {
                        if (lockBox.checked) {
                            if (lockPsw1.text === "") {
                                lockError.text = "锁定密码不能为空."; lockError.visible = true; return
                            }
                            if (lockPsw1.text !== lockPsw2.text) {
                                lockError.text = "两次输入的密码不一致."; lockError.visible = true; return
                            }
                        } else {
                            lockPsw2.text = ""
                        }
                        lockError.visible = false
                        if (!service.setLockPassword(lockPsw2.text)) {
                            noteRefused()
                            lockError.text = refusedText
                            lockError.visible = true
                            return
                        }
                        lockEdited = false
                    }
                }
                Text { id: lockError; color: "red"; visible: false; font.pixelSize: 12 }
            }
        }
    }

    // The VPN panel.
    Item {
        id: vpnPanel
        visible: vpnOpened
        anchors.top: top.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        Rectangle { width: parent.width; height: 1; color: "#8d8d8d" }
        Text {
            visible: vpn_model.count === 0
            text: "本机还未加入vpn网络"
            font.pixelSize: 12
            anchors.centerIn: parent
        }
        Column {
            visible: vpn_model.count > 0
            y: 1
            width: parent.width
            Item {
                width: parent.width; height: 65
                Text { id: ipHeading; text: "本机IP："; font.bold: true; font.pixelSize: 12; x: 15; y: 10 }
                Text { id: localIp; font.pixelSize: 12; x: 15; anchors.top: ipHeading.bottom; anchors.topMargin: 6 }
            }
            Rectangle { width: parent.width; height: 1; color: "#8d8d8d" }
            ListView {
                id: vpnList
                width: parent.width
                height: vpnPanel.height - 67
                clip: true
                model: vpn_model
                delegate: Loader {
                    width: vpnList.width
                    sourceComponent: isgroup === "1" ? groupRow : memberRow
                    property int rowIndex: index
                    property var row: model
                }
            }
        }
    }

    Component {
        id: groupRow
        Item {
            height: 25
            ImageLineButton {
                x: 15
                anchors.verticalCenter: parent.verticalCenter
                text: row.vpn_group_name
                normalimage: row.opened ? "qrc:///images/arrow_up.png" : "qrc:///images/arrow_down.png"
                hotimage: row.opened ? "qrc:///images/arrow_up_hot.png" : "qrc:///images/arrow_down_hot.png"
                downimage: hotimage
                onClicked: toggleGroup(rowIndex)
            }
        }
    }

    Component {
        id: memberRow
        Item {
            height: 50
            Image {
                id: stateIcon
                x: 30; y: 8; width: 16; height: 16
                source: row.isonline === "1" ? "qrc:///images/member_online.png" : "qrc:///images/member_offline.png"
            }
            Text {
                id: memberName
                text: row.name
                width: 60
                elide: Text.ElideRight
                font.pixelSize: 12
                anchors.left: stateIcon.right
                anchors.leftMargin: 6
                anchors.verticalCenter: stateIcon.verticalCenter
            }
            Text {
                id: central
                text: row.type === "1" ? "(中心节点)" : ""
                font.pixelSize: 12
                anchors.left: memberName.right
                anchors.verticalCenter: memberName.verticalCenter
            }
            Text {
                text: row.ip
                font.pixelSize: 11
                color: "#6a6a6a"
                anchors.left: memberName.left
                anchors.top: memberName.bottom
                anchors.topMargin: 4
            }
            Text {
                text: "复制"
                color: "#1c7ed6"
                font.pixelSize: 12
                font.underline: copyMouse.containsMouse || copyMouse.pressed
                x: central.x + central.width + 80 - (row.type === "1" ? 0 : 60)
                anchors.verticalCenter: memberName.verticalCenter
                MouseArea {
                    id: copyMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: macfix.copyToClipboard(row.ip)
                }
            }
        }
    }
}
