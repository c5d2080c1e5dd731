// The VPN view the tray shows: the host's VPN address, the group list and
// each group's member list, as the JSON texts the VPN client's events carry.
// Written on the VPN client's event thread, read on the tray's threads: one
// lock guards it all.
// A text copied into a caller's field that is too small is written compactly
// and then loses whole trailing array items; it is never cut mid-text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class VpnView {
 public:
  // The login: the address, and no member lists yet.
  void OnLogin(const std::string& address);
  // A new group list: the member lists go.
  void OnGroups(const std::string& text);
  void OnMembers(uint32_t group, const std::string& text);
  // Empties the member lists and the group list; the address stays.
  void Clear();

  void GetVPNInfo(char* address, size_t address_size, unsigned int& word0, unsigned int& word1, char* groups,
                  size_t groups_size) const;
  void GetVPNMembers(uint32_t group, char* out, size_t size) const;
  std::string FindGroupMembers(uint32_t group) const;

 private:
  mutable std::mutex m_lock;  // guards everything below
  std::string m_address;
  std::string m_groups;
  std::map<uint32_t, std::string> m_members;
};

// Copies `text` into `out` (`size` bytes, NUL-terminated): whole when it fits,
// else its compact JSON form, else that form without trailing items of its
// array (the text's own, or its first array member); else the empty text.
void CopyJsonFitting(const std::string& text, char* out, size_t size);
