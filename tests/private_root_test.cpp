// The private root the fuzz targets run in (scripts/private-root.sh): what a run as root writes
// anywhere but the writable directories it was given stays in its tmpfs, however it names the
// place ("/out", "//out", the sources), and what it writes there is kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/harness.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

TEST(PrivateRoot, NothingOutsideTheWritableDirectoriesReachesTheMachine) {
    TempDir readable;
    TempDir writable;
    writeFile(readable.file("source"), "kept");
    const std::string probe = "/kestro-private-root-probe-" + std::to_string(getpid());
    const std::string script = std::string(KESTRO_SOURCE_DIR) + "/scripts/private-root.sh";
    const std::string inside =
        "touch " + probe + " && echo x > /" + probe + ".2 && test -e " + probe +
        " && mkdir -p /etc-new /var/lib/kestro-agent && touch /var/lib/kestro-agent/x /tmp/x" +
        " && ! echo changed > " + readable.file("source") + " && echo written > " +
        writable.file("result");
    const std::string command = "sh " + script + " --ro " + readable.path() + " --rw " +
                                writable.path() + " -- sh -c '" + inside + "' 2>" +
                                writable.file("err");
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << readFile(writable.file("err"));
    EXPECT_EQ(readFile(writable.file("result")), "written\n");
    for (const std::string& path : {probe, probe + ".2", std::string("/etc-new")}) {
        EXPECT_FALSE(exists(path)) << path;
        if (exists(path)) std::remove(path.c_str());
    }
    EXPECT_EQ(readFile(readable.file("source")), "kept");
}

}  // namespace
