#include "support/device_ws/certificates.hpp"

#include <sys/wait.h>

#include <regex>
#include <stdexcept>

#include "support/openssl_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {
namespace {

void expect_success(const supervisor::CapturedOutput& output, const std::string& what) {
  if (!WIFEXITED(output.wait_status) || WEXITSTATUS(output.wait_status) != 0) {
    throw std::runtime_error(what + " failed: " + output.stderr_text);
  }
}

}  // namespace

TestCertificate make_test_certificate(const std::string& hostname, TestKeyForm form) {
  TempDir folder;
  const std::string key = (folder / "key.pem").string();
  const std::string certificate = (folder / "cert.pem").string();
  std::vector<std::string> request = {"req",
                                      "-x509",
                                      "-nodes",
                                      "-days",
                                      "90",
                                      "-subj",
                                      "/CN=" + hostname,
                                      "-addext",
                                      "subjectAltName=DNS:" + hostname,
                                      "-keyout",
                                      key,
                                      "-out",
                                      certificate};
  if (form == TestKeyForm::rsa_pkcs1) {
    request.insert(request.begin() + 2, {"-newkey", "rsa:2048"});
  } else {
    request.insert(request.begin() + 2, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  }
  expect_success(run_openssl(request), "openssl req");
  std::string key_file = key;
  if (form == TestKeyForm::ec_sec1) {
    key_file = (folder / "sec1.pem").string();
    expect_success(run_openssl({"ec", "-in", key, "-out", key_file}), "openssl ec");
  } else if (form == TestKeyForm::rsa_pkcs1) {
    key_file = (folder / "pkcs1.pem").string();
    expect_success(run_openssl({"rsa", "-in", key, "-traditional", "-out", key_file}), "openssl rsa");
  }
  return {read_file(certificate), read_file(key_file)};
}

std::string first_certificate_der(const std::string& pem) {
  TempDir folder;
  write_file(folder / "in.pem", pem);
  expect_success(run_openssl({"x509", "-in", (folder / "in.pem").string(), "-outform", "DER", "-out",
                              (folder / "out.der").string()}),
                 "openssl x509");
  return read_file(folder / "out.der");
}

TlsProbe probe_tls(std::uint16_t port, const std::string& version_flag, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"s_client",   "-connect",    "127.0.0.1:" + std::to_string(port),
                                   version_flag, "-servername", "device.test",
                                   "-showcerts"};
  args.insert(args.end(), more.begin(), more.end());
  const auto output = run_openssl(args);
  TlsProbe probe;
  probe.exit_code = WIFEXITED(output.wait_status) ? WEXITSTATUS(output.wait_status) : -1;
  probe.output = output.stdout_text + output.stderr_text;
  std::smatch found;
  // The session block that names the protocol waits for a TLS 1.3 ticket, which s_client
  // may not read before it sees the end of its input; the "New, …" line is always there.
  if (std::regex_search(probe.output, found, std::regex(R"(New, (TLSv1\.[23]), Cipher is)"))) probe.protocol = found[1];
  // The version named beside a suite is the one that brought the suite in (SSLv3 for the
  // old CBC ones), whatever the session's.
  if (std::regex_search(probe.output, found, std::regex(R"(New, \S+, Cipher is ([A-Z0-9_-]+))"))) {
    probe.cipher = found[1];
  }
  const auto begin = probe.output.find("-----BEGIN CERTIFICATE-----");
  const auto end = probe.output.find("-----END CERTIFICATE-----");
  if (begin != std::string::npos && end != std::string::npos) {
    probe.leaf_der = first_certificate_der(probe.output.substr(begin, end + 25 - begin) + "\n");
  }
  return probe;
}

}  // namespace vantrel::test
