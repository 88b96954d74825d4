#include "supervisor/minecraft_fetch/host_for_message.hpp"

#include <gtest/gtest.h>

#include "supervisor/fetcher/fetch_conventions.hpp"

namespace vantrel::supervisor {
namespace {

TEST(HostForMessage, NamesTheServerOfAnAddress) {
  struct Case {
    std::string address;
    std::string for_message;  // url_host_for_message
    std::string label;        // download_host_label
  };
  const std::vector<Case> cases{
      {"https://meta.example.com/v1/x.json", "meta.example.com", "meta.example.com"},
      {"https://meta.example.com:8443/x", "meta.example.com:8443", "meta.example.com:8443"},
      {"https://meta.example.com", "meta.example.com", "meta.example.com"},
      {"https://a.example.com://b/c", "a.example.com", "a.example.com"},
      {"https://", "", ""},
      {"meta.example.com/v1", "meta.example.com/v1", "the download server"},
      {"not an address", "not an address", "the download server"},
      // Credentials never reach a message.
      {"https://user:secret@host.example.com:8443/x", "host.example.com:8443", "host.example.com:8443"},
      {"https://a@b@host.example.com/x", "host.example.com", "host.example.com"},
      {"user:secret@host.example.com/x", "host.example.com/x", "the download server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host_for_message(c.address), c.for_message) << c.address;
    EXPECT_EQ(download_host_label(c.address), c.label) << c.address;
  }
}

TEST(HostForMessage, NamesTheDocumentOfAnAddressWithoutCredentialsOrQuery) {
  struct Case {
    std::string address;
    std::string named;
  };
  const std::vector<Case> cases{
      {"https://a.test/v/one.json?token=x#part", "a.test/v/one.json"},
      {"https://user:secret@a.test/v.json", "a.test/v.json"},
      {"https://a.test", "a.test"},
      {"a.test/v.json?token=x", "a.test/v.json"},
      {"user@a.test/v.json", "a.test/v.json"},
      {"a.test", "a.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_document_for_message(c.address), c.named) << c.address;
}

}  // namespace
}  // namespace vantrel::supervisor
