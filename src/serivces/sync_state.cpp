/*
 * Widens an account's search range to take in a stored UID and marks the change by version.
 */
#include "serivces/sync_state.h"

#include <algorithm>

SyncState::SyncState() = default;

SyncState::~SyncState() = default;

void SyncState::raise_body_ceiling(int64_t account_id, int64_t uuid) {
  BodyCeiling& c = ceilings_[account_id];
  c.uuid = std::max(c.uuid, uuid);
  c.floor = std::min(c.floor, uuid);
  ++c.version;
}
