// Who may steer this host's service from the host itself: root and the
// members of one system group (the admin group, "quorvad" unless the
// configuration names another). Every other local user only reads what a
// tray shows. A caller that cannot be identified is not an admin.
// The group's name is set once at start-up, before the local interfaces
// open; the lookups are made afresh for every question (the group database
// may change while the service runs) and are safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/peer_credentials.h"

namespace quorv::platform {

constexpr const char* kDefaultAdminGroup = "quorvad";

// The group whose members are admins besides root; empty restores the default.
void set_admin_group(const std::string& name);
std::string admin_group();

// uid 0, or a user (by the password database) whose groups (getgrouplist:
// the primary group and every group listing the user) hold the admin group.
bool is_local_admin(uid_t uid);
// The same for an identified peer; an invalid one is never an admin.
bool is_local_admin(const PeerCredentials& peer);

}  // namespace quorv::platform
