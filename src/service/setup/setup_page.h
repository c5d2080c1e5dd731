// The texts of the setup web page: the status page built from its template,
// the jump page, the HTTP/1.0 answers around them, the status and error
// texts of the logon state and the VPN part of the status page.
//
// Every value that comes from the configuration, the VPN client or the user
// is HTML-escaped before it enters the page, and placeholders are replaced in
// one pass over the template: a value is never searched for placeholders, so
// a host name holding "%STATUS%" or markup shows as the text it is. The
// page's own markup (the login messages, the VPN table) goes in as it is.
//
// Pure functions, no state: callable from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vpn/rpc/vpn_client_rpc.h"

namespace quorv::setup {

// The text of the "Revision" header and the revision the page reports.
constexpr char kRevision[] = "$Revision: 35966 $";

// The login messages the status page shows in red (page markup, not escaped).
constexpr char kLoginError[] = "<br>Login error";
constexpr char kLoginInfoEmpty[] = "<br>Login Info empty";
constexpr char kLoginInfoError[] = "<br>Login Info error";

// %STATUS% of a client state: "OFFLINE", "ONLINE", "LOGGING", "RETRY",
// else "unknown status <n>".
std::string getStatusString(int state);
// %LASTERROR% of a client state error: "OK", "connect service failed.", the
// refused and missing credentials texts, else "unknown err <n>".
std::string getErrorString(int error);

// &, <, >, " and ' as character references.
std::string HtmlEscape(const std::string& text);

// The VPN as the page shows it: whether the VPN client's RPC service answers
// and, when it does, the groups with their members.
struct VpnMemberView {
  std::string name;
  bool online = false;
  std::string ip;
};
struct VpnGroupView {
  std::string name;
  std::vector<VpnMemberView> members;
};
struct VpnStateView {
  bool valid = false;
  std::vector<VpnGroupView> groups;
};

// The view of what the VPN client's RPC client knows: its validity, its
// groups and each group's members.
VpnStateView VpnStateFrom(const IVPNClientEx& vpn);

// %VPNSTATE%: "OFFLINE" unless the host is on line (state 1); "Bound account
// to use" without a valid VPN client; "Have no join VPN Groups" without a
// group; else the groups' table, names and addresses escaped.
std::string VpnStateHtml(int client_state, const VpnStateView& vpn);

// The status page's template; `web_site` is the host of the maker's web
// site, which the page links to.
std::string StatusTemplate(const std::string& web_site);
// Replaces each "%NAME%" of `text` whose NAME is a key of `values` by its
// value, in one pass; other '%' characters stay.
std::string FillPlaceholders(const std::string& text, const std::map<std::string, std::string>& values);

// The page that sends the browser back to the status page after 2 seconds.
extern const char kJumpPage[];

// The whole HTTP/1.0 answer carrying `body` as HTML.
std::string HtmlAnswer(const std::string& body);
// The answer to a POST from a page of another origin.
extern const char kForbiddenAnswer[];

}  // namespace quorv::setup
