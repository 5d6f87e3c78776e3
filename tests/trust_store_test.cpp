#include "trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/harness.h"

using namespace testing_support;

namespace {

// SSL_CERT_FILE as the test entry set it, put back however the test ends.
class TrustStoreSearch : public testing::Test {
  protected:
    void SetUp() override {
        const char* value = getenv("SSL_CERT_FILE");
        had_ = value != nullptr;
        saved_ = value ? value : "";
        unsetenv("SSL_CERT_FILE");
    }
    void TearDown() override {
        if (had_) setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    }
    // The five system paths, moved under the test's directory.
    std::vector<std::string> candidates() const {
        std::vector<std::string> moved;
        for (const std::string& path : systemTrustBundles()) moved.push_back(dir_.path() + path);
        return moved;
    }
    void place(const std::string& path) const {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        writeFile(path, "certificates");
    }

    TempDir dir_;
    bool had_ = false;
    std::string saved_;
};

}  // namespace

TEST(TrustStore, TheDistributionsBundlesInTheirOrder) {
    EXPECT_EQ(systemTrustBundles(), (std::vector<std::string>{
                                        "/etc/ssl/certs/ca-certificates.crt",
                                        "/etc/pki/tls/certs/ca-bundle.crt",
                                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                        "/etc/ssl/ca-bundle.pem",
                                        "/etc/ssl/cert.pem",
                                    }));
}

TEST_F(TrustStoreSearch, TheFirstBundleThatExistsIsUsed) {
    std::vector<std::string> paths = candidates();
    EXPECT_EQ(findTrustBundle(paths), "");
    // From the last one to the first: each newly placed bundle comes before those placed so far.
    for (size_t i = paths.size(); i-- > 0;) {
        place(paths[i]);
        EXPECT_EQ(findTrustBundle(paths), paths[i]);
    }
}

TEST_F(TrustStoreSearch, WhatIsNoReadableFileIsPassedOver) {
    std::vector<std::string> paths = candidates();
    // A directory, a dangling link, then a link to a real bundle, as EL lays them out.
    std::filesystem::create_directories(paths[0]);
    std::filesystem::create_directories(std::filesystem::path(paths[1]).parent_path());
    std::filesystem::create_symlink(dir_.file("missing.pem"), paths[1]);
    place(dir_.file("real.pem"));
    std::filesystem::create_directories(std::filesystem::path(paths[3]).parent_path());
    std::filesystem::create_symlink(dir_.file("real.pem"), paths[3]);
    EXPECT_EQ(findTrustBundle(paths), paths[3]) << "the link to a real bundle";
    std::filesystem::remove(paths[3]);
    EXPECT_EQ(findTrustBundle(paths), "");
}

TEST_F(TrustStoreSearch, SslCertFileComesFirst) {
    std::vector<std::string> paths = candidates();
    place(paths[0]);
    setenv("SSL_CERT_FILE", dir_.file("chosen.pem").c_str(), 1);
    EXPECT_EQ(findTrustBundle(paths), dir_.file("chosen.pem"));
}
