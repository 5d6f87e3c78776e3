// client_cert and client_key against the real agent binary and the bundled server with
// --client-ca: the host is let in with its certificate, refused without it (and told why), and
// --check-config shows the certificate and warns before it expires.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::runAgentBinary;
using testing_support::startProcess;
using testing_support::TempDir;
using testing_support::waitUntil;
using testing_support::writeAgentConfig;

const char kToken[] = "client-cert-token";
const std::string kCerts = KESTRO_CERT_DIR;

class ClientCertificate : public testing::Test {
  public:
    void SetUp() override { fs::create_directories(work_.file("scenario")); }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            testing_support::waitOrKill(server_, 5000);
        }
    }

    // The bundled server on 127.0.0.1:443 with the test certificate and extra options.
    void startServer(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--token", kToken,
                                      "--cert",  kCerts + "/localhost.pem",
                                      "--key",   kCerts + "/localhost.key"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(work_.file("scenario"));
        server_ = startProcess(MGMT_SERVER_BIN, args, "", work_.file("server.out"),
                               work_.file("server.err"));
        ASSERT_TRUE(waitUntil([&] {
            return readFile(work_.file("server.out")).find("listening on") != std::string::npos;
        })) << readFile(work_.file("server.err"));
    }

    TempDir work_;
    TempDir agent_;
    pid_t server_ = -1;
};

TEST_F(ClientCertificate, TheServerLetsInTheHostWithItsCertificateAndNamesTheLackOfOne) {
    startServer({"--client-ca", kCerts + "/ca.pem"});

    std::string log = writeAgentConfig(agent_, kToken);
    auto without = runAgentBinary({"--once"}, agent_.path());
    EXPECT_NE(without.exitStatus, 0);
    std::string refused = readFile(log);
    EXPECT_NE(refused.find("WARNING - Request failed: GET "
                           "https://localhost/api/agent/execution-check: the server asked for a "
                           "client certificate; see client_cert\n"),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("refused the token"), std::string::npos) << refused;

    fs::remove(log);
    writeAgentConfig(
        agent_, kToken,
        {{"client_cert", kCerts + "/client.pem"}, {"client_key", kCerts + "/client.key"}});
    runAgentBinary({"--once"}, agent_.path());
    std::string accepted = readFile(log);
    EXPECT_EQ(accepted.find("Request failed"), std::string::npos) << accepted;
    std::string served = readFile(work_.file("server.out"));
    EXPECT_NE(served.find("GET /api/agent/execution-check 200 client /CN=web1.example"),
              std::string::npos)
        << served;
}

TEST_F(ClientCertificate, UnsetTheConnectionIsTheOneWithout) {
    // A server that asks for nothing: the pair is offered only when set, and without it the
    // cycle is what it always was.
    startServer({});
    std::string log = writeAgentConfig(agent_, kToken);
    runAgentBinary({"--once"}, agent_.path());
    std::string text = readFile(log);
    EXPECT_EQ(text.find("Request failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("client certificate"), std::string::npos) << text;
}

TEST_F(ClientCertificate, AKeyOthersMayReadOrAnotherCertificatesKeyStopsTheAgent) {
    std::string loose = work_.file("loose.key");
    fs::copy_file(kCerts + "/client.key", loose);
    chmod(loose.c_str(), 0644);
    struct Case {
        std::string cert, key, line;
    };
    const Case cases[] = {
        {kCerts + "/client.pem", loose,
         "ERROR - Cannot use client_key " + loose +
             ": readable by group or others (mode 0644); chmod 600 " + loose},
        {kCerts + "/client.pem", kCerts + "/client-soon.key",
         "ERROR - Cannot use client_key " + kCerts +
             "/client-soon.key is not the key of client_cert " + kCerts + "/client.pem"},
        {kCerts + "/client.pem", "", "ERROR - Cannot use client_cert is set but client_key is not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string log =
            writeAgentConfig(agent_, kToken, {{"client_cert", c.cert}, {"client_key", c.key}});
        fs::remove(log);
        auto run = runAgentBinary({"--once"}, agent_.path());
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(readFile(log).find(c.line + "\n"), std::string::npos) << readFile(log);
    }
}

TEST_F(ClientCertificate, CheckConfigShowsTheCertificateAndWarnsBeforeItExpires) {
    struct Case {
        std::string name;
        bool warned;
    };
    for (const Case& c : {Case{"client", false}, Case{"client-soon", true}}) {
        SCOPED_TRACE(c.name);
        std::string cert = kCerts + "/" + c.name + ".pem";
        writeAgentConfig(agent_, kToken,
                         {{"client_cert", cert}, {"client_key", kCerts + "/" + c.name + ".key"}});
        auto run = runAgentBinary({"--check-config", "-c", agent_.file("kestro-agent.conf")},
                                  agent_.path());
        EXPECT_NE(run.out.find("client_cert: " + cert + " (subject /CN=web1.example, expires 20"),
                  std::string::npos)
            << run.out;
        bool warned =
            run.err.find("warning: client_cert " + cert + " expires on ") != std::string::npos &&
            run.err.find(", within 30 days; renew it") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << run.err;
    }
}

}  // namespace

namespace {

// Debian's Apache asking for the certificate only for one path, after the handshake, as
// "SSLVerifyClient require" inside a <Location> does: under TLS 1.3 by post-handshake
// authentication, under TLS 1.2 by renegotiation.
class ApacheLocation : public testing::TestWithParam<const char*> {
  public:
    void SetUp() override {
        // Apache's children read the files as www-data.
        chmod(site_.path().c_str(), 0755);
        fs::create_directories(site_.file("www/api/agent"));
        fs::create_directories(site_.file("run"));
        testing_support::writeFile(site_.file("www/api/agent/execution-check"),
                                   R"({"executions": []})");
        const std::string m = "/usr/lib/apache2/modules/";
        testing_support::writeFile(
            site_.file("httpd.conf"),
            "ServerRoot " + site_.path() + "\nServerName localhost\n" +
                "LoadModule mpm_event_module " + m + "mod_mpm_event.so\n" +
                "LoadModule authz_core_module " + m + "mod_authz_core.so\n" +
                "LoadModule socache_shmcb_module " + m + "mod_socache_shmcb.so\n" +
                "LoadModule ssl_module " + m + "mod_ssl.so\n" +
                "User www-data\nGroup www-data\nListen 127.0.0.1:443\n" + "PidFile " +
                site_.file("run/httpd.pid") + "\nDefaultRuntimeDir " + site_.file("run") +
                "\nMutex file:" + site_.file("run") + "\nErrorLog " + site_.file("error.log") +
                "\nDocumentRoot " + site_.file("www") + "\n<Directory " + site_.file("www") +
                ">\n  Require all granted\n</Directory>\n" +
                "SSLSessionCache shmcb:" + site_.file("run/scache") + "(512000)\n" +
                "SSLEngine on\nSSLProtocol -all +" + GetParam() + "\nSSLCertificateFile " + kCerts +
                "/localhost.pem\nSSLCertificateKeyFile " + kCerts + "/localhost.key\n" +
                "SSLCACertificateFile " + kCerts + "/ca.pem\n" +
                "<Location /api/agent/execution-check>\n  SSLVerifyClient require\n"
                "  SSLVerifyDepth 2\n</Location>\n");
    }

    // Apache and the agent's cycles with and without the certificate, in a child with a
    // network namespace of its own: Apache closes its connections first, and the TIME-WAIT
    // sockets it leaves on port 443 go with the namespace instead of holding the port against
    // the next test. The logs of the two cycles are with.log and without.log.
    void runCycles() {
        int status = testing_support::runInChild([&] {
            if (!testing_support::enterPrivateNetwork()) return 2;
            pid_t apache =
                startProcess("/usr/sbin/apache2", {"-f", site_.file("httpd.conf"), "-DFOREGROUND"},
                             "", site_.file("apache.out"), site_.file("apache.err"));
            bool up = waitUntil([&] {
                return readFile(site_.file("error.log")).find("resuming normal operations") !=
                       std::string::npos;
            });
            if (up) {
                cycle({{"client_cert", kCerts + "/client.pem"},
                       {"client_key", kCerts + "/client.key"}},
                      site_.file("with.log"));
                cycle({}, site_.file("without.log"));
            }
            kill(apache, SIGTERM);
            testing_support::waitOrKill(apache, 10000);
            // Its children are in the process group startProcess gave it.
            kill(-apache, SIGKILL);
            return up ? 0 : 3;
        });
        ASSERT_EQ(status, 0) << readFile(site_.file("apache.err"))
                             << readFile(site_.file("error.log"));
    }

    void cycle(const std::vector<std::pair<std::string, std::string>>& extra,
               const std::string& kept) {
        std::string log = writeAgentConfig(agent_, kToken, extra);
        fs::remove(log);
        runAgentBinary({"--once"}, agent_.path());
        fs::rename(log, kept);
    }

    TempDir site_;
    TempDir agent_;
};

TEST_P(ApacheLocation, TheCertificateIsPresentedWhenThePathAsksForIt) {
    runCycles();
    std::string with = readFile(site_.file("with.log"));
    EXPECT_EQ(with.find("fetching execution targets"), std::string::npos) << with;
    EXPECT_EQ(with.find("execution-check"), std::string::npos) << with;

    std::string without = readFile(site_.file("without.log"));
    if (std::string(GetParam()) == "TLSv1.2") {
        // The renegotiation asks in the open: the cause is named.
        EXPECT_NE(without.find("Request failed: GET https://localhost/api/agent/execution-check: "
                               "the server asked for a client certificate; see client_cert\n"),
                  std::string::npos)
            << without;
    } else {
        // Without client_cert the agent offers no post-handshake authentication (its
        // handshake stays as it was), so Apache can only answer 403.
        EXPECT_NE(without.find("HTTP Error 403 while fetching execution targets"),
                  std::string::npos)
            << without;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ApacheLocation, testing::Values("TLSv1.3", "TLSv1.2"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "TLSv1.3" ? "Tls13" : "Tls12";
                         });

}  // namespace
