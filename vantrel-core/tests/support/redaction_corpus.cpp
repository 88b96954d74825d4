#include "support/redaction_corpus.hpp"

#include <random>

#include <fmt/format.h>

namespace vantrel::test {
namespace {

class CorpusRandom {
 public:
  explicit CorpusRandom(unsigned seed) : engine_(seed) {}

  std::string pick(std::string_view alphabet, std::size_t length) {
    std::uniform_int_distribution<std::size_t> index(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[index(engine_)]);
    return out;
  }
  std::string letters(std::size_t length) { return pick("abcdefghijklmnopqrstuvwxyz", length); }
  std::string base64(std::size_t length) {
    return pick("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", length);
  }
  std::string alnum(std::size_t length) {
    return pick("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", length);
  }
  std::string hex(std::size_t length) { return pick("0123456789abcdef", length); }
  unsigned number(unsigned low, unsigned high) { return std::uniform_int_distribution<unsigned>(low, high)(engine_); }

 private:
  std::mt19937 engine_;
};

// Lines that must come back unchanged, near misses of every rule among them.
constexpr std::string_view kPlainLines[] = {
    "[12:04:51] [Server thread/INFO]: Preparing spawn area: 83%",
    "[12:04:52] [Server thread/INFO]: Done (6.512s)! For help, type \"help\"",
    "[12:05:03] [Worker-Main-3/WARN]: Can't keep up! Is the server overloaded? Running 2043ms or 40 ticks behind",
    "Loaded 1271 recipes and 1413 advancements for version 1.20.4.1.2",
    "SyntaxError: Unexpected token: } in JSON at position 17",
    "renderer: token count 418, password prompt shown, secret santa mode off",
    "authorization header missing; retrying with the device session",
    "short eyJhbGciOiJIUzI1NiJ9 is not a web token",
    "mail to admin@localhost bounced; a@.example and b@c. are not addresses",
    "[abcd:1234] bracketed hex with one colon; version 256.1.1.1 is no address",
    "Gr\xC3\xBC\xC3\x9F"
    "e aus K\xC3\xB6ln \xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x8E\xAE world saved in 412 ms",
    "downloaded https://cdn.example.com/files/server-1.20.4.jar (48213 KiB)",
    "atoken=kept because the key is part of a word; passwords=also kept",
    "fetching ./mods/sodium-fabric-0.5.8.jar from the local cache",
};

CorpusLine corpus_planted_line(CorpusRandom& random, unsigned kind) {
  switch (kind) {
    case 0: {
      const std::string body = random.base64(64);
      return {fmt::format("loaded key -----BEGIN RSA PRIVATE KEY-----\n{}\n{}\n-----END RSA PRIVATE KEY----- from disk",
                          body.substr(0, 32), body.substr(32)),
              {body.substr(0, 32), body.substr(32)}};
    }
    case 1: {
      const std::string token = random.base64(40);
      return {fmt::format("> GET /api/devices Authorization: Bearer {} trace={}", token, random.hex(8)), {token}};
    }
    case 2: {
      const std::string token = random.base64(32);
      return {fmt::format("retrying with bearer {} after 401", token), {token}};
    }
    case 3: {
      const std::string jwt = "eyJ" + random.alnum(20) + "." + random.alnum(30) + "." + random.alnum(20);
      return {fmt::format("session cookie jwt {} expired", jwt), {jwt.substr(3)}};
    }
    case 4: {
      const std::string user = random.letters(9);
      const std::string password = random.letters(12);
      return {fmt::format("cloning from https://{}:{}@git.example.org/repo.git", user, password), {user, password}};
    }
    case 5: {
      const std::string password = random.letters(14);
      return {fmt::format("db connect host=db1 password={} timeout=5", password), {password}};
    }
    case 6: {
      const std::string token = random.base64(24);
      return {fmt::format("{{\"user\":\"steve\",\"token\": \"{}\",\"ok\":true}}", token), {token}};
    }
    case 7: {
      const std::string code = random.letters(18);
      return {fmt::format("redirect to https://auth.example.com/callback?code={}&state=1", code), {code}};
    }
    case 8: {
      const std::string name = random.letters(10);
      return {fmt::format("signed in as {}.player@example.net today", name), {name}};
    }
    case 9: {
      const std::string user = random.letters(8);
      return {fmt::format("world saved to /home/{}/Games/vantrel/world", user), {user}};
    }
    case 10: {
      const std::string user = random.letters(8);
      return {fmt::format("reading C:\\Users\\{}\\AppData\\Roaming\\.minecraft", user), {user}};
    }
    case 11: {
      const std::string ip = fmt::format("{}.{}.{}.{}", random.number(11, 250), random.number(0, 255),
                                         random.number(0, 255), random.number(1, 254));
      return {fmt::format("player joined from {}:{}", ip, random.number(1024, 65535)), {ip}};
    }
    case 12: {
      const std::string tail = random.hex(4);
      return {fmt::format("listening on [2001:db8::{}]:25565 and more", tail), {"2001:db8::" + tail}};
    }
    default: {
      const std::string key = random.base64(28);
      return {fmt::format("config api_key: {}, region=eu", key), {key}};
    }
  }
}

}  // namespace

RedactionCorpus make_redaction_corpus(std::size_t bytes, unsigned seed) {
  CorpusRandom random(seed);
  RedactionCorpus corpus;
  unsigned planted_kind = 0;
  std::size_t plain = 0;
  while (corpus.text.size() < bytes) {
    CorpusLine line;
    // About one line in five carries something private.
    if (random.number(0, 4) == 0) {
      line = corpus_planted_line(random, planted_kind++ % 14);
    } else {
      line.text = kPlainLines[plain++ % std::size(kPlainLines)];
    }
    corpus.text += line.text;
    corpus.text += '\n';
    corpus.lines.push_back(std::move(line));
  }
  return corpus;
}

}  // namespace vantrel::test
