// The admin test through the password and group databases (getpwuid_r,
// getgrnam_r, getgrouplist).
#include "platform/local_admin.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace quorv::platform {

namespace {

// A buffer for the reentrant database calls, grown while they ask for more.
constexpr size_t kFirstRecordBytes = 4096;
constexpr size_t kMaxRecordBytes = 1u << 20;
constexpr int kFirstGroupCount = 64;

std::mutex g_groupLock;  // guards g_group
// Never destroyed: connection threads still running while the process ends
// ask for it.
std::string& g_group = *new std::string(kDefaultAdminGroup);

bool group_id(const std::string& name, gid_t& gid) {
  std::vector<char> buffer(kFirstRecordBytes);
  for (;;) {
    group record{};
    group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxRecordBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return false;
    gid = record.gr_gid;
    return true;
  }
}

// The user's name and primary group.
bool user_of(uid_t uid, std::string& name, gid_t& primary) {
  std::vector<char> buffer(kFirstRecordBytes);
  for (;;) {
    passwd record{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxRecordBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || record.pw_name == nullptr) return false;
    name = record.pw_name;
    primary = record.pw_gid;
    return true;
  }
}

}  // namespace

void set_admin_group(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_groupLock);
  g_group = name.empty() ? kDefaultAdminGroup : name;
}

std::string admin_group() {
  std::lock_guard<std::mutex> hold(g_groupLock);
  return g_group;
}

bool is_local_admin(uid_t uid) {
  if (uid == 0) return true;
  gid_t admins = 0;
  std::string name;
  gid_t primary = 0;
  if (!group_id(admin_group(), admins) || !user_of(uid, name, primary)) return false;
  std::vector<gid_t> groups(kFirstGroupCount);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    // Too small: `count` now says how many there are.
    if (count <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<size_t>(count));
  }
  for (gid_t gid : groups) {
    if (gid == admins) return true;
  }
  return false;
}

bool is_local_admin(const PeerCredentials& peer) { return peer.valid && is_local_admin(peer.uid); }

}  // namespace quorv::platform
