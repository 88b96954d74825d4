#include "core/reporting/redact.hpp"

#include <gtest/gtest.h>

#include "support/redaction_corpus.hpp"

namespace vantrel::core::reporting {
namespace {

struct RedactCase {
  std::string_view name;
  std::string text;
  std::string expected;
};

void expect_redacted(const std::vector<RedactCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(redact_sensitive_text(c.text), c.expected) << c.name;
}

const std::string kWebToken39 = "eyJ" + std::string(36, 'x');
const std::string kWebToken40 = "eyJ" + std::string(37, 'x');

TEST(RedactSensitiveText, PrivateKeysAndTokens) {
  expect_redacted({
      {"empty", "", ""},
      {"certificate stays", "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE-----"},
      {"private key between lines",
       "before\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n-----END PRIVATE KEY-----\nafter",
       "before\n[private key redacted]\nafter"},
      {"labelled private key after a certificate",
       "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n-----BEGIN EC PRIVATE KEY-----\nB\n"
       "-----END EC PRIVATE KEY-----!",
       "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n[private key redacted]!"},
      {"unterminated key block takes the rest", "keep\n-----BEGIN RSA PRIVATE KEY-----\nMHcCAQEE\nmore text",
       "keep\n[private key redacted]"},
      {"authorization header", "Authorization: Bearer abc.def more words\nnext line",
       "Authorization: [token redacted]\nnext line"},
      {"authorization any case, spaces, equals", "AUTHORIZATION  = Basic dXNlcg==\rtail",
       "AUTHORIZATION  = [token redacted]\rtail"},
      {"authorization without separator", "authorization header missing", "authorization header missing"},
      {"a tab is no space before the separator", "authorization\t: x", "authorization\t: x"},
      {"bearer token", "sent BEARER abc+/=~_-.9 then", "sent BEARER [token redacted] then"},
      {"access token", "Access-Token q1w2e3, ok", "Access-Token [token redacted], ok"},
      {"web token of 39 stays", "id " + kWebToken39, "id " + kWebToken39},
      {"web token of 40", "id " + kWebToken40 + ";", "id [token redacted];"},
      {"web token after a letter stays", "x" + kWebToken40, "x" + kWebToken40},
  });
}

TEST(RedactSensitiveText, CredentialsSecretsAndQueries) {
  expect_redacted({
      {"user and password in a URL", "see https://alice:s3cret@example.com/path",
       "see https://[secret redacted]@example.com/path"},
      {"last @ of the authority", "ftp://a@b@host.example/x", "ftp://[secret redacted]@host.example/x"},
      {"@ first in the authority", "ssh://@host.example", "ssh://[secret redacted]@host.example"},
      {"authority ends at white space", "x://user name@host", "x://user name@host"},
      {"password", "password=hunter2 next", "password=[secret redacted] next"},
      {"upper case key", "PASSWORD = 'a b c';", "PASSWORD = '[secret redacted]';"},
      {"after an underscore", "db_token:abc,x", "db_token:[secret redacted],x"},
      {"camel case join", "apiToken: abc", "apiToken: [secret redacted]"},
      {"camel case password", "myPassword=x", "myPassword=[secret redacted]"},
      {"after a lower-case letter", "atoken=abc", "atoken=abc"},
      {"after a digit", "2secret=abc", "2secret=abc"},
      {"followed by a word character", "passwords=abc", "passwords=abc"},
      {"unexpected token", "SyntaxError: unexpected token: x", "SyntaxError: unexpected token: x"},
      {"Unexpected token in capitals", "UNEXPECTED TOKEN=x", "UNEXPECTED TOKEN=x"},
      {"quoted JSON member", R"({"token": "abc123", "n": 1})", R"({"token": "[secret redacted]", "n": 1})"},
      {"empty quoted value stays", R"({"password": ""})", R"({"password": ""})"},
      {"unclosed quote runs to the end", "secret='abc def", "secret='[secret redacted]"},
      {"value ends at a brace", "{private_key=abc}", "{private_key=[secret redacted]}"},
      {"key at the end", "my token", "my token"},
      {"query of an https URL", "GET https://api.example.com/v1/items?key=abc&x=1#frag done",
       "GET https://api.example.com/v1/items?[query redacted] done"},
      {"query of an http URL in parentheses", "(HTTP://a.example/?q=1)", "(HTTP://a.example/?[query redacted])"},
      {"URL without a query", "https://a.example/x/y.jar", "https://a.example/x/y.jar"},
      {"URL directly after a letter", "xhttps://a.example/c?d=1", "xhttps://a.example/c?d=1"},
  });
}

TEST(RedactSensitiveText, AddressesFoldersAndIps) {
  expect_redacted({
      {"e-mail address", "mail bob.smith+x@example.co.uk now", "mail [email redacted] now"},
      {"domain without a dot", "admin@localhost", "admin@localhost"},
      {"domain starting with a dot", "a@.example.com", "a@.example.com"},
      {"domain ending at its first dot", "b@c. end", "b@c. end"},
      {"two addresses in a row", "a@b.cd,e@f.gh", "[email redacted],[email redacted]"},
      {"home folder", "/home/alice/.config/app.log", "/home/[user]/.config/app.log"},
      {"mac user folder", "at /Users/carol/Library/Logs", "at /Users/[user]/Library/Logs"},
      {"windows user folder", R"(C:\Users\Bob\AppData)", R"(C:\Users\[user]\AppData)"},
      {"windows user folder with slashes", "d:/users/bob/x", "d:/users/[user]/x"},
      {"user folder after a word", "x/home/alice/y", "x/home/alice/y"},
      {"app container", "/var/mobile/Containers/Data/Application/0A1B-2c3d/Documents", "[container]/Documents"},
      {"bracketed IPv6 loopback with port", "at [::1]:8080 now", "at [ip redacted] now"},
      {"bracketed full IPv6", "[2001:db8:0:0:0:0:0:1]", "[ip redacted]"},
      {"one colon in brackets", "[abcd:1234]", "[abcd:1234]"},
      {"five dotted numbers", "version 1.2.3.4.5", "version 1.2.3.4.5"},
      {"IPv4 with port", "from 10.0.0.1:25565.", "from [ip redacted]."},
      {"octet of 256", "256.1.1.1", "256.1.1.1"},
      {"IPv4 after a letter", "v10.0.0.1", "v10.0.0.1"},
      {"multi-byte text around", "caf\xC3\xA9 192.168.0.1 \xE2\x80\x94", "caf\xC3\xA9 [ip redacted] \xE2\x80\x94"},
  });
}

TEST(RedactSensitiveText, LaterStepsSeeEarlierMarkers) {
  // The URL step leaves the host behind an "@" that the e-mail step no longer takes
  // for an address.
  EXPECT_EQ(redact_sensitive_text("https://user@mail.example.com/x"), "https://[secret redacted]@mail.example.com/x");
  // The secret step's marker holds a space, which ends the URL the query step sees:
  // the query is cut up to that space and the marker's second word stays behind.
  EXPECT_EQ(redact_sensitive_text("https://h.example/x?token=1&b=2"),
            "https://h.example/x?[query redacted] redacted]&b=2");
  EXPECT_EQ(redact_ip_addresses("10.1.2.3 and [fe80::1]:1"), "[ip redacted] and [ip redacted]");
}

TEST(RedactSensitiveText, CorpusLosesEveryPlantedSecretAndNothingElse) {
  const auto corpus = test::make_redaction_corpus(512 * 1024);
  ASSERT_GE(corpus.text.size(), 512u * 1024u);
  const std::string redacted = redact_sensitive_text(corpus.text);

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < redacted.size();) {
    const std::size_t end = redacted.find('\n', start);
    lines.push_back(std::string_view(redacted).substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), corpus.lines.size());
  std::size_t planted = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& original = corpus.lines[i];
    if (original.secrets.empty()) {
      ASSERT_EQ(lines[i], original.text) << "line " << i;
      continue;
    }
    ++planted;
    for (const auto& secret : original.secrets) {
      ASSERT_EQ(lines[i].find(secret), std::string_view::npos) << "line " << i << ": " << lines[i];
    }
  }
  EXPECT_GT(planted, 1000u);
}

TEST(SetRedactedError, RedactsTheErrorAndKeepsEverythingElse) {
  backup::BackupState state;
  state.operation = backup::BackupOperation::restore;
  state.state = backup::BackupPhase::failed;
  state.snapshot_id = "abc123";
  state.bytes = 42;
  state.error = "earlier";

  auto with_error = set_redacted_error(state, "restic: open /home/alice/x: password=p");
  EXPECT_EQ(with_error.error, "restic: open /home/[user]/x: password=[secret redacted]");
  with_error.error = state.error;
  EXPECT_EQ(with_error, state);

  const auto cleared = set_redacted_error(state, std::nullopt);
  EXPECT_FALSE(cleared.error.has_value());
  EXPECT_EQ(cleared.snapshot_id, "abc123");
  EXPECT_EQ(cleared.bytes, 42u);
}

}  // namespace
}  // namespace vantrel::core::reporting
