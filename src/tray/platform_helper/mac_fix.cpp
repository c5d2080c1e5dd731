// The platform helper over Qt, jsoncpp and the login-items layer.
#include "tray/platform_helper/mac_fix.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>

#include <json/json.h>

#include <cstdio>
#include <memory>

#include "platform/login_items.h"

namespace {

// The name under which the program is registered with the login items.
constexpr const char* kLoginItemName = "quorvia";

// The JSON object of `text` (comments allowed); false when it is none.
bool ParseObject(const QString& text, Json::Value& root) {
  const QByteArray bytes = text.toUtf8();
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Both a parse failure and a root that is not an object give false.
  if (!reader->parse(bytes.constData(), bytes.constData() + bytes.size(), &root, &errors)) return false;
  return root.isObject();
}

// The array under `key` of the JSON object of `text`; null when there is none.
const Json::Value* ArrayIn(const QString& text, const char* key, Json::Value& root) {
  if (!ParseObject(text, root)) return nullptr;
  const Json::Value& list = root[key];
  // `root` is non-const, so an absent key adds a null member, which is then not an array. The
  // returned pointer points into `root`, which is why the caller owns it.
  return list.isArray() ? &list : nullptr;
}

// A member read as text: absent gives "", a scalar its text form; false for
// an array or object (jsoncpp's asString would throw).
bool TextOf(const Json::Value& element, const char* key, std::string& out) {
  const Json::Value& value = element[key];
  if (value.isNull()) {
    out.clear();
    return true;
  }
  if (!value.isConvertibleTo(Json::stringValue) || value.isArray() || value.isObject()) return false;
  out = value.asString();
  return true;
}

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

}  // namespace

MacFix::MacFix(const QString& program, QObject* parent) : QObject(parent), m_program(program) {}

void MacFix::init() {}

void MacFix::addAppToLoginItem() { quorv::platform::login_items::Add(m_program.toStdString(), kLoginItemName); }

void MacFix::deleteAppFromLoginItem() { quorv::platform::login_items::Remove(m_program.toStdString()); }

bool MacFix::checkAppFromLoginItem() { return quorv::platform::login_items::Contains(m_program.toStdString()); }

// Only the first preferred language counts. For example, ["zh-TW", "zh-CN"] gives "eng", and an
// empty list also gives "eng".
QString MacFix::LanguageFor(const QStringList& languages) {
  if (languages.isEmpty()) return "eng";
  const QString& first = languages.first();
  std::printf("local language: %s\n", first.toUtf8().constData());
  std::fflush(stdout);
  // Qt on Linux lists LANG=zh_CN.UTF-8 as "zh-CN" first; simplified Chinese
  // is mainland China, Singapore or the script tag itself.
  if (first == "zh-CN" || first == "zh-SG" || first == "zh-Hans" || first.startsWith("zh-Hans-")) return "chs";
  return "eng";
}

QString MacFix::getLanguageName() { return LanguageFor(QLocale::system().uiLanguages()); }

void MacFix::copyToClipboard(const QString& str) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(str, QClipboard::Clipboard);
}

// Maps the id's text to the name. For example, {"grps":[{"id":7,"name":"a"}]} gives {"7":"a"}. A
// missing id is stored as "0", and a later element with the same id replaces an earlier one.
QVariantMap MacFix::getVpnGroups(const QString& json_value) {
  QVariantMap groups;
  Json::Value root;
  const Json::Value* list = ArrayIn(json_value, "grps", root);
  if (list == nullptr) return groups;
  for (const Json::Value& element : *list) {
    if (!element.isObject()) continue;
    const Json::Value& id = element["id"];
    long long number = 0;
    if (id.isInt64()) {
      number = id.asInt64();
    } else if (!id.isNull()) {
      continue;
    }
    std::string name;
    if (!TextOf(element, "name", name)) continue;
    groups.insert(QString::number(number), FromUtf8(name));
  }
  return groups;
}

// Members are keyed by ip_address. A later duplicate address replaces the earlier member, and
// members without an address all collide under "".
QVariantMap MacFix::getVpnGroupMembers(const QString& json_value) {
  QVariantMap members;
  Json::Value root;
  const Json::Value* list = ArrayIn(json_value, "mbrs", root);
  if (list == nullptr) return members;
  for (const Json::Value& element : *list) {
    if (!element.isObject()) continue;
    std::string type, name, address;
    if (!TextOf(element, "type", type) || !TextOf(element, "name", name) || !TextOf(element, "ip_address", address)) {
      continue;
    }
    const Json::Value& online = element["is_online"];
    bool is_online = false;
    // Only a boolean or a non-zero number means online. A string such as "1" reads as offline.
    if (online.isBool()) {
      is_online = online.asBool();
    } else if (online.isNumeric()) {
      is_online = online.asDouble() != 0;
    }
    QVariantMap member;
    member.insert("type", FromUtf8(type));
    member.insert("name", FromUtf8(name));
    member.insert("ip_address", FromUtf8(address));
    // Stored as the text "1" or "0", not as a boolean.
    member.insert("is_online", is_online ? "1" : "0");
    members.insert(FromUtf8(address), member);
  }
  return members;
}
