// The cache of messages read ahead for the next body batch: which title it
// hands a kept message to, its bounds, and whose cache it is.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serivces/account_manager.h"
#include "serivces/body_readahead.h"

namespace readahead_store {

using body_readahead::Place;
using body_readahead::Cache;

// INBOX under UIDVALIDITY 7, the title id 100 above the UID.
Place inbox_place(std::uint64_t uid) { return Place{static_cast<int64_t>(uid) + 100, "INBOX", 7, uid}; }

TEST(ReadaheadCache, HandsAKeptMessageOnlyToItsOwnPlaceAndOnlyOnce) {
  Cache store;
  store.keep(inbox_place(1), "m1");
  struct Case {
    const char* name;
    Place asked;
    bool found;
  };
  const Case cases[] = {
      {"another title id", Place{999, "INBOX", 7, 1}, false},
      {"another folder", Place{101, "Work", 7, 1}, false},
      {"another UIDVALIDITY", Place{101, "INBOX", 8, 1}, false},
      {"another UID", Place{101, "INBOX", 7, 2}, false},
      {"its own place", inbox_place(1), true},
      {"its own place once more", inbox_place(1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.take(c.asked), c.found ? std::optional<std::string>("m1") : std::nullopt) << c.name;
  }
  EXPECT_EQ(store.kept_messages(), 0u);
  EXPECT_EQ(store.kept_bytes(), 0u);

  store.keep(inbox_place(2), "m2");
  store.keep(inbox_place(3), "m3");
  store.drop_kept();
  EXPECT_FALSE(store.holds(inbox_place(2)));
  EXPECT_FALSE(store.take(inbox_place(3)));
  EXPECT_EQ(store.kept_bytes(), 0u);
}

TEST(ReadaheadCache, KeepsAtMostFourBatchesAndThirtyTwoMebibytesTheOldestGoingFirst) {
  constexpr std::size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of UIDs 1, 2, ... kept in that order
    std::vector<std::uint64_t> left;
  };
  const Case cases[] = {
      {"sixteen", std::vector<std::size_t>(16, 10),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"seventeen", std::vector<std::size_t>(17, 10),
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {"exactly the bytes", {16 * MiB, 16 * MiB}, {1, 2}},
      {"a byte over", {16 * MiB, 16 * MiB, 1}, {2, 3}},
      {"over by the newest, which stays", {20 * MiB, 10 * MiB, 5 * MiB}, {2, 3}},
      {"one message larger than the bound", {32 * MiB + 1}, {}},
      {"a large one between small ones", {10, 32 * MiB + 1, 10}, {1, 3}},
  };
  for (const Case& c : cases) {
    Cache store;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) store.keep(inbox_place(i + 1), std::string(c.sizes[i], 'x'));
    std::vector<std::uint64_t> left;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (!store.holds(inbox_place(i + 1))) continue;
      left.push_back(i + 1);
      bytes += c.sizes[i];
    }
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(store.kept_messages(), c.left.size()) << c.name;
    EXPECT_EQ(store.kept_bytes(), bytes) << c.name;
  }
}

TEST(ReadaheadCache, BelongsToTheAccountObjectAndGoesWithIt) {
  auto make_account = [] {
    return std::make_shared<Account>(42, "readahead@example.test", "secret", "", 0, "localhost", 993, true, false,
                                     "example.test");
  };
  auto first = make_account();
  const std::shared_ptr<Cache> kept = body_readahead::cache_of(*first);
  EXPECT_EQ(body_readahead::cache_of(*first), kept);
  kept->keep(inbox_place(1), "m1");

  // The account added again under the same id: what its old self kept may
  // come from another server.
  auto again = make_account();
  std::shared_ptr<Cache> fresh = body_readahead::cache_of(*again);
  EXPECT_NE(fresh, kept);
  EXPECT_EQ(fresh->kept_messages(), 0u);

  // Gone with its account: nothing else holds the cache of an account no
  // longer alive.
  const std::weak_ptr<Cache> watched = fresh;
  fresh.reset();
  again.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace readahead_store
