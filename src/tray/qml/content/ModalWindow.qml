import QtQuick 2.1
import QtQuick.Window 2.13

// A window modal to the window it belongs to (the main window). It takes the
// keyboard when shown and gives it back to that window when it hides: there
// may be no window manager to do either, and a program left with no window
// holding the keyboard turns inactive a moment later, which closes a pop-up
// menu opened in that moment.
Window {
    flags: Qt.Dialog
    modality: Qt.WindowModal

    onVisibleChanged: {
        if (visible) Qt.callLater(requestActivate)
        else if (transientParent !== null && transientParent.visible) transientParent.requestActivate()
    }
}
