// MacFix: what the screens cannot do themselves (context name "macfix"):
// the window-raise request of a second launch (dockClicked), the login item,
// the interface language, the clipboard, and the VPN JSON texts of the
// service bridge as maps QML can walk.
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

class MacFix : public QObject {
  Q_OBJECT

 public:
  // `program`: the path the login item starts (the running program's).
  explicit MacFix(const QString& program, QObject* parent = nullptr);

  // Nothing to install on Linux: a second launch raises dockClicked through
  // the single-instance channel instead of a dock click.
  void init();

  // "chs" or "eng" for the first of `languages` (Qt's uiLanguages form).
  static QString LanguageFor(const QStringList& languages);

 signals:
  void dockClicked();

 public slots:
  void addAppToLoginItem();
  void deleteAppFromLoginItem();
  bool checkAppFromLoginItem();
  QString getLanguageName();
  void copyToClipboard(const QString& str);
  QVariantMap getVpnGroups(const QString& json_value);
  QVariantMap getVpnGroupMembers(const QString& json_value);

 private:
  QString m_program;
};
