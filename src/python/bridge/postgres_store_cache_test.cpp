#include "python/bridge/postgres_store_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace marnivole {
namespace postgres_store_cache_test {

// Building a store makes no connection, so a closed port serves.
constexpr std::string_view kDsn = "host=127.0.0.1 port=1 dbname=none connect_timeout=2";

TEST(PostgresStoreCache, KeepsOneStorePerPairAndDropsTheLeastRecentlyUsed) {
  PostgresStoreCache cache;
  auto first = cache.store(kDsn, "s0");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto again = cache.store(kDsn, "s0");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get());
  // The texts are the key exactly: another schema, or another DSN text for
  // the same server, is another store.
  auto other_schema = cache.store(kDsn, "S0");
  auto other_dsn = cache.store(std::string(kDsn) + " ", "s0");
  ASSERT_TRUE(other_schema.has_value() && other_dsn.has_value());
  EXPECT_NE(other_schema->get(), first->get());
  EXPECT_NE(other_dsn->get(), first->get());
  EXPECT_EQ(cache.size(), 3u);

  // Filling the cache drops the pair used least recently: "S0" (s0 was
  // used after it), and the store handed out stays usable by its holder.
  ASSERT_TRUE(cache.store(kDsn, "s0").has_value());
  for (std::size_t i = 1; cache.size() < PostgresStoreCache::kMaxStores; ++i) {
    ASSERT_TRUE(cache.store(kDsn, "s" + std::to_string(i)).has_value());
  }
  ASSERT_TRUE(cache.store(kDsn, "one_more").has_value());
  EXPECT_EQ(cache.size(), PostgresStoreCache::kMaxStores);
  EXPECT_EQ(cache.store(kDsn, "s0")->get(), first->get());
  auto rebuilt = cache.store(kDsn, "S0");
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_NE(rebuilt->get(), other_schema->get());
  EXPECT_EQ((*other_schema)->backend(), DatabaseBackend::kPostgres);
}

TEST(PostgresStoreCache, AFailureToBuildIsAnsweredEveryTimeAndNotKept) {
  PostgresStoreCache cache;
  for (int round = 0; round < 2; ++round) {
    auto bad_schema = cache.store(kDsn, "1abc");
    ASSERT_FALSE(bad_schema.has_value());
    EXPECT_EQ(bad_schema.error().display(), "invalid PostgreSQL schema identifier \"1abc\"");
    auto bad_dsn = cache.store("postgresql://u:secret@h/db?bogus=1", "s");
    ASSERT_FALSE(bad_dsn.has_value());
    EXPECT_EQ(bad_dsn.error().display(), "PostgreSQL operation failed: invalid URI query parameter: \"bogus\"");
  }
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace postgres_store_cache_test
}  // namespace marnivole
