/*
 * Builds the texts of the setup page: state and error names, HTML escaping, the VPN view and its
 * table, the status template, the placeholder filler and the HTTP/1.0 answers. VpnStateFrom reads
 * the VPN client once into a VpnStateView, and VpnStateHtml then turns that view into markup.
 * StatusTemplate returns a page that still holds its %NAME% placeholders; FillPlaceholders
 * replaces them with values the caller has already escaped, and HtmlAnswer wraps the finished
 * page. No function keeps state between calls.
 */
#include "service/setup/setup_page.h"

namespace quorv::setup {

// Maps the four known client states to their page names. Any other number, negative ones included,
// gives its decimal value after the prefix: 7 gives "unknown status 7".
std::string getStatusString(int state) {
  switch (state) {
    case 0:
      return "OFFLINE";
    case 1:
      return "ONLINE";
    case 2:
      return "LOGGING";
    case 3:
      return "RETRY";
    default:
      return "unknown status " + std::to_string(state);
  }
}

// Uses the same scheme for the state's error: 0 to 3 have texts, and anything else, such as 9,
// gives "unknown err 9".
std::string getErrorString(int error) {
  switch (error) {
    case 0:
      return "OK";
    case 1:
      return "connect service failed.";
    case 2:
      return "the server refused the host's user name or password.";
    case 3:
      return "no user name and password are stored for this host.";
    default:
      return "unknown err " + std::to_string(error);
  }
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  // The input size is only a lower bound, because each escaped character grows: "a<b" (3 bytes)
  // becomes "a&lt;b" (6 bytes).
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Every other byte is copied unchanged, so multi-byte UTF-8 text passes through intact.
      default:
        out += c;
    }
  }
  return out;
}

VpnStateView VpnStateFrom(const IVPNClientEx& vpn) {
  VpnStateView view;
  view.valid = vpn.IsValid();
  // A client that does not answer yields an empty view with valid false, and no group is asked
  // for.
  if (!view.valid) return view;
  std::vector<VpnGroupItem> groups;
  vpn.GetGroups(groups);
  for (const VpnGroupItem& group : groups) {
    VpnGroupView shown;
    shown.name = group.name;
    std::vector<VPNGroupMember> members;
    // Members are fetched for each group by the group's id into a fresh vector, so one group's
    // members never carry into the next.
    vpn.GetGrpMbrs(group.id, members);
    for (const VPNGroupMember& member : members) shown.members.push_back({member.name, member.isonline, member.ip});
    view.groups.push_back(std::move(shown));
  }
  return view;
}

std::string VpnStateHtml(int client_state, const VpnStateView& vpn) {
  // The checks run in this order, so an off-line host shows "OFFLINE" whatever the view holds. The
  // table is built only for an on-line host with a valid client and at least one group.
  if (client_state != 1) return "OFFLINE";
  if (!vpn.valid) return "Bound account to use";
  if (vpn.groups.empty()) return "Have no join VPN Groups";
  std::string out =
      "<table border=0  bordercolor='#809020'  width=400 cellpadding='3' style='border-collapse:collapse;' "
      "align='center'>";
  for (const VpnGroupView& group : vpn.groups) {
    out += "<tr class='h'><th bgcolor='#809020' colspan='3'>" + HtmlEscape(group.name) + "</th></tr>\n\n";
    // Names and addresses come from the VPN client and are escaped; the online column is one of
    // two fixed words.
    for (const VpnMemberView& member : group.members) {
      out += "<tr><td>" + HtmlEscape(member.name) + "</td>\n<td>" + (member.online ? "Online" : "Outline") +
             "</td>\n<td>" + HtmlEscape(member.ip) + "</td>\n</tr>";
    }
    out += "\n\n";
  }
  return out + "</table>";
}

std::string StatusTemplate(const std::string& web_site) {
  const std::string site = "http://" + HtmlEscape(web_site);
  // The raw string keeps its %NAME% placeholders for FillPlaceholders. It also holds bare '%'
  // signs in its CSS and script (75%, 100%), which the filler must pass through untouched.
  return R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>DORVANEL</title>
<style type="text/css">
body {background-color: #ffffff; color: #000000; font-family: sans-serif;}
a:link, a:visited {color: #000099; text-decoration: none;}
table {border-collapse: collapse;}
td, th {border: 1px solid #e35500; font-size: 75%; height: 24px; vertical-align: middle; padding: 2px 6px;}
td td {font-size: 100%;}
.e {background-color: #FAFFBD; font-weight: bold; width: 35%;}
.h {background-color: #f86106; font-weight: bold;}
.v {background-color: #fafafa;}
input {height: 24px;}
h1 {font-size: 125%; text-align: center;}
</style>
<script type="text/javascript">
function centreBox() {
  var box = document.getElementById('settingBox');
  box.style.left = (window.pageXOffset + (window.innerWidth - 300) / 2) + 'px';
  box.style.top = (window.pageYOffset + (window.innerHeight - 100) / 2) + 'px';
}
function openDiv() {
  var layer = document.createElement('div');
  layer.style.cssText = 'position:absolute;left:0;top:0;width:100%;background-color:red;opacity:0.40;z-index:100;';
  layer.style.height = Math.max(document.body.scrollHeight, window.innerHeight) + 'px';
  document.body.appendChild(layer);
  var box = document.createElement('div');
  box.id = 'settingBox';
  box.style.cssText = 'position:absolute;width:300px;height:100px;line-height:100px;text-align:center;' +
      'background-color:#ffffff;border:1px solid #e35500;z-index:101;';
  box.appendChild(document.createTextNode('setting......'));
  document.body.appendChild(box);
  centreBox();
  window.onscroll = centreBox;
  window.onresize = centreBox;
  return true;
}
window.onload = function () {
  var forms = document.getElementsByTagName('form');
  for (var i = 0; i < forms.length; i++) forms[i].onsubmit = openDiv;
};
</script>
</head>
<body>
<h1>Dorvanel client version %LINUXVERSION%</h1>
<table width="480" align="center">
<tr class="h"><th colspan="2">Status</th></tr>
<tr><td class="e">Access code</td><td class="v"><h3>%FASTCODE%</h3><a href=")" +
         site + R"(/remote" target="_blank">Remote login on the web</a></td></tr>
<tr><td class="e">Hostname</td><td class="v">%HOSTNAME%</td></tr>
<tr><td class="e">Service Status</td><td class="v">%STATUS%</td></tr>
<tr><td class="e">Last error</td><td class="v">%LASTERROR%</td></tr>
<tr><td class="e">VPN</td><td class="v">%VPNSTATE%</td></tr>
<tr class="h"><th colspan="2">Service status control</th></tr>
<tr><td class="e">Login/Logout</td><td class="v"><form method="post" action="/login">
<input type="submit" name="login" value="Login" /> <input type="submit" name="login" value="Logout" />
<input type="button" value="Refresh" onclick="window.location.reload();" /></form></td></tr>
<tr class="h"><th colspan="2">Settings</th></tr>
<tr><td class="e">Http forward port</td><td class="v"><form method="post" action="/save">
<input type="text" name="port" value="%FORWARD%" /> <input type="submit" name="save" value="Save" /></form></td></tr>
<tr><td class="e">Visit password</td><td class="v"><form method="post" action="/visitpassword">
<input type="password" name="visitpwd" value="%VISITPASSWORD%" />
<input type="submit" name="saveVisitPassword" value="Save" /></form></td></tr>
<tr class="h"><th colspan="2">Log on with your account</th></tr>
<tr><td class="v" colspan="2"><form method="post" action="/account">
<table width="100%">
<tr><td class="e">Enter your account (<a href=")" +
         site + R"(/register" target="_blank">Register</a>)</td><td class="v"><input type="text" name="account" /></td></tr>
<tr><td class="e">Enter your password</td><td class="v"><input type="password" name="password" /></td></tr>
<tr><td class="v" colspan="2"><font color="red">%LOGINERROR%</font> <input type="submit" name="" value="Change Login" /></td></tr>
</table></form></td></tr>
</table>
<p align="center">Powered by <a href=")" +
         site + R"(/" target="_blank">Dorvanel</a></p>
</body></html>
)";
}

std::string FillPlaceholders(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  // Trace "a%b%STATUS%" with STATUS as a key. The first pair gives the key "b", which is unknown,
  // so "a%b" is copied and the scan resumes at the second '%'. That sign then opens %STATUS%: its
  // value is appended, and the scan resumes after the closing '%'.
  while (at < text.size()) {
    const size_t open = text.find('%', at);
    if (open == std::string::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    const auto it = values.find(text.substr(open + 1, close - open - 1));
    if (it == values.end()) {
      // Not a placeholder: keep the '%' and look again from the next one.
      out.append(text, at, close - at);
      at = close;
      continue;
    }
    out.append(text, at, open - at);
    out += it->second;
    // The scan resumes past the closing '%' in `text`, never inside the appended value, so a value
    // is never scanned for placeholders.
    at = close + 1;
  }
  // A lone '%' without a partner, and any text after the last placeholder, are copied as they are.
  out.append(text, at, std::string::npos);
  return out;
}

// Sent after a POST that acted; the browser reloads "/" two seconds later, which answers the
// status page.
const char kJumpPage[] =
    "<!DOCTYPE html><head><meta http-equiv='refresh' content='2; url=/' /><title>DORVANEL</title></head><body><b>"
    "setup complete, please wait...</b></body></html>";

std::string HtmlAnswer(const std::string& body) {
  // Content-Length counts the body's bytes, as std::string::size does, not its characters; the
  // Revision header carries kRevision as it is.
  return std::string("HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\nRevision: ") +
         kRevision + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Content-Length 10 is the length of "Forbidden\n": nine letters and the newline.
const char kForbiddenAnswer[] =
    "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nForbidden\n";

}  // namespace quorv::setup
