#include "store-postgres/core/dsn_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marnivole {
namespace dsn_secrets_test {

struct MaskCase {
  std::string dsn;
  std::string masked;
};

TEST(DsnSecrets, MaskedDsnHidesEveryPassword) {
  const std::vector<MaskCase> cases = {
      {"postgresql://user:s3cret@db.example/app", "postgresql://user:********@db.example/app"},
      {"postgres://user:p%40ss@host:5432/db?sslmode=require", "postgres://user:********@host:5432/db?sslmode=require"},
      {"postgresql://user:pa@ss/word@host/db", "postgresql://user:********@host/db"},
      {"postgresql://user@host/db?password=hunter22&sslmode=disable",
       "postgresql://user@host/db?password=********&sslmode=disable"},
      {"postgresql://host/db", "postgresql://host/db"},
      {"host=h password=s3cret dbname=d", "host=h password=******** dbname=d"},
      {"host=h password = 'a b\\'c' user=u", "host=h password = ******** user=u"},
      {"password=x", "password=********"},
      {"host=h user=u", "host=h user=u"},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(masked_dsn(c.dsn), c.masked) << c.dsn;
}

TEST(DsnSecrets, MessagesLoseTheSecretInEveryForm) {
  const std::string uri = "postgresql://user:top%2Fsecret@host:99999/db";
  EXPECT_EQ(mask_dsn_secrets("invalid port number: \"99999\" in \"" + uri + "\"", uri),
            "invalid port number: \"99999\" in \"postgresql://user:********@host:99999/db\"");
  EXPECT_EQ(mask_dsn_secrets("invalid percent-encoded token: \"top%2Fsecret\"", uri),
            "invalid percent-encoded token: \"********\"");
  EXPECT_EQ(mask_dsn_secrets("bad value top/secret", uri), "bad value ********");
  // libpq reads the user information up to the first "@": a password with
  // an unencoded "@" leaves its tail in the host name.
  const std::string split = "postgresql://u:first@second@host/db";
  EXPECT_EQ(mask_dsn_secrets("could not translate host name \"second@host\" to address", split),
            "could not translate host name \"********@host\" to address");

  const std::string keywords = "host=h password='s3 cret' user=u";
  EXPECT_EQ(mask_dsn_secrets("FATAL: password authentication failed (s3 cret)", keywords),
            "FATAL: password authentication failed (********)");
  // Short secrets are masked inside the DSN only, so the message stays
  // readable.
  EXPECT_EQ(mask_dsn_secrets("error at a: " + std::string("host=h password=a"), "host=h password=a"),
            "error at a: host=h password=********");
  EXPECT_EQ(mask_dsn_secrets("no secret here", "host=h user=u"), "no secret here");
}

}  // namespace dsn_secrets_test
}  // namespace marnivole
