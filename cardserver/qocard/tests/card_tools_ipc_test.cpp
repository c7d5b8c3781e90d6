// qocard-client's card commands (certs, cert, tries) against the PKCS#15
// card of `cardsim-pcscd --pkcs15`, through vesksm and the card server it
// starts: the certificates are the ones the simulator wrote, byte for byte,
// OpenSC's pkcs15-tool finds the same ones on the same card, the tries count
// down after a wrong PIN, and SIGUSR1 to cardsim-pcscd takes the card out.
#include <sys/wait.h>

#include <map>
#include <set>
#include <sstream>

#include "cardserver/qocard/tests/qocard_fixture.h"

namespace vesk::testing::qocard_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixture with one simulator process for each test, so PIN counters and the presence of the card
// start fresh every time. SetUp brings up the simulator first and the session manager last;
// TearDown undoes them in the opposite order.
class CardToolsTest : public QocardTest {
protected:
    void SetUp() override {
        QocardTest::SetUp();
        // An ASSERT that fails in the base SetUp only returns from that function, so the failure
        // has to be asked for here before anything is started on top of it.
        if (HasFatalFailure()) return;
        certs_ = root_.path() / "certs";
        // The script writes each file under a ".new" name and renames it, so a reader finds either
        // no file or a complete one. The pid goes out before the socket name, and exec lets sleep
        // keep the shell's pid, so a signal to that pid ends the command itself.
        const fs::path socket = root_.path() / "pcscd-socket", hold = root_.path() / "hold-pid";
        // The command beside the card says where pcscd listens and holds on
        // until the test ends it.
        const std::string script = "echo $$ > " + shell_quote(hold.string() + ".new") + " && mv " +
                                   shell_quote(hold.string() + ".new") + " " + shell_quote(hold.string()) +
                                   " && printenv PCSCLITE_CSOCK_NAME > " + shell_quote(socket.string() + ".new") +
                                   " && mv " + shell_quote(socket.string() + ".new") + " " +
                                   shell_quote(socket.string()) + " && exec sleep 3600";
        card_ = std::make_unique<ChildProcess>(
            helper_path("cardsim-pcscd"),
            std::vector<std::string>{"--pkcs15", "--bits", "1024", "--write-certs", certs_.string(), "--", "/bin/sh",
                                     "-c", script});
        const std::string sock = wait_for_line(socket, 90s);
        ASSERT_FALSE(sock.empty()) << "cardsim-pcscd did not start its command";
        // Once the socket file is there the pid file must be too, as the script makes it earlier;
        // a short wait is enough here.
        hold_ = pid_t(std::stol(wait_for_line(hold, 5s)));
        ::setenv("PCSCLITE_CSOCK_NAME", sock.c_str(), 1);
        // PCSCLITE_CSOCK_NAME has to be set before this call: a process gets its environment when
        // it starts, and a later change here would not reach it.
        start_sessman();
    }
    // GoogleTest calls this after a failed SetUp as well, so card_ may still be null and hold_
    // still -1.
    void TearDown() override {
        stop_sessman();
        if (card_) {
            // The check matters: kill with pid -1 would signal every process this user may signal.
            // Ending the held command is what lets the simulator end.
            if (hold_ > 0) ::kill(hold_, SIGTERM);
            // EXPECT rather than ASSERT, so that a simulator that hangs does not keep the base
            // TearDown from running.
            EXPECT_TRUE(card_->wait(30s).has_value()) << "cardsim-pcscd did not end with its command";
            card_.reset();
        }
        QocardTest::TearDown();
    }

    // qocard-client with the reader's name quoted in.
    static std::string on_card(const std::string& command, const std::string& args, int* status,
                               const std::string& input = "") {
        // Only the reader's name is quoted; args goes into the command line as it stands, so a
        // caller can pass several words but must quote any special characters itself.
        return client(command + " " + shell_quote(reader()) + (args.empty() ? "" : " " + args), status, input);
    }
    static std::string reader() { return cardsim::PrivatePcscd::reader_name(0); }

    // The DER certificate files --write-certs made, by name.
    std::map<std::string, Bytes> written() const {
        // The key is the file name without its extension, "sign" for sign.der, which is the name
        // the certs listing is expected to show for the same certificate.
        std::map<std::string, Bytes> out;
        for (const auto& e : fs::directory_iterator(certs_))
            out[e.path().stem().string()] = read_file(e.path());
        return out;
    }

    fs::path certs_;
    std::unique_ptr<ChildProcess> card_;
    // The pid of the held command, -1 until SetUp has read it from the file.
    pid_t hold_ = -1;
};

// Empty parts in the middle are kept, but a separator at the very end adds none: "a\nb\n" gives
// two parts, not three. The listing's final newline therefore makes no empty line that would fail
// the field count. An empty input gives an empty vector.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    return out;
}

TEST_F(CardToolsTest, CertificatesAreTheSimulatorsByteForByteAndOpenScReadsTheSameOnes) {
    const std::map<std::string, Bytes> files = written();
    // A fixed count, so that the comparisons further down cannot agree merely because both sides
    // are empty.
    ASSERT_EQ(files.size(), 4u);

    int status = 0;
    const std::string listing = on_card("certs", "", &status);
    ASSERT_EQ(status, 0) << listing;
    // What the standard card's issuer put into each certificate.
    struct Expected {
        const char* subject;
        const char* issuer;
        const char* usage;
    };
    // The two CA certificates name themselves as issuer; both user certificates come from the
    // first CA.
    const std::map<std::string, Expected> expected = {
        {"auth", {"CN=Test User auth", "CN=Test CA 1", "digitalSignature,keyEncipherment"}},
        {"sign", {"CN=Test User sign", "CN=Test CA 1", "nonRepudiation"}},
        {"ca", {"CN=Test CA 1", "CN=Test CA 1", "keyCertSign,cRLSign"}},
        {"ca2", {"CN=Test CA 2", "CN=Test CA 2", "keyCertSign,cRLSign"}},
    };
    std::set<Bytes> ours;
    std::set<std::string> names;
    for (const std::string& line : split(listing, '\n')) {
        const std::vector<std::string> f = split(line, '\t');
        // The tab-separated fields are name, subject, issuer, serial and usage. This has to stop
        // the test, since f[1] to f[4] are read without another check.
        ASSERT_EQ(f.size(), 5u) << line;
        SCOPED_TRACE(line);
        const std::string& name = f[0];
        names.insert(name);
        // Also guards the at() calls below, which throw for a name that is not in the map.
        ASSERT_TRUE(expected.count(name)) << listing;
        EXPECT_EQ(f[1], std::string(expected.at(name).subject) + ",O=Qorvel test");
        EXPECT_EQ(f[2], std::string(expected.at(name).issuer) + ",O=Qorvel test");
        EXPECT_EQ(f[4], expected.at(name).usage);

        const std::string der = on_card("cert", name, &status);
        ASSERT_EQ(status, 0) << der;
        // DER may hold zero bytes, so the output is copied by its iterators and never treated as a
        // C string.
        const Bytes got(der.begin(), der.end());
        ASSERT_TRUE(files.count(name)) << name;
        EXPECT_EQ(got, files.at(name)) << name << " is not the file the simulator wrote";
        ours.insert(got);
        // The serial as OpenSSL reads it from the simulator's file.
        const std::string serial =
            run_command("openssl x509 -inform DER -noout -serial -in " + shell_quote((certs_ / (name + ".der")).string()));
        // The listing must write the serial just as openssl does, digits and letter case included,
        // since the whole line is compared.
        EXPECT_EQ("serial=" + f[3] + "\n", serial);
    }
    // Each listed name was already found among the files, so equal counts mean that no certificate
    // is missing from the listing.
    EXPECT_EQ(names.size(), files.size()) << listing;

    // OpenSC on the same pcscd, beside the card server.
    const fs::path conf = root_.path() / "opensc.conf";
    // With file caching off, pkcs15-tool has to read the certificates from the card instead of
    // from copies kept on disk.
    std::ofstream(conf) << "app default {\n  debug = 0;\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n";
    const std::string opensc = "OPENSC_CONF=" + shell_quote(conf.string()) + " pkcs15-tool --reader 0 ";
    const std::string list = run_command(opensc + "--list-certificates 2>&1", &status);
    ASSERT_EQ(status, 0) << list;
    // Each certificate's "ID : <hex>" line.
    std::vector<std::string> ids;
    for (std::string line : split(list, '\n')) {
        // On a line of blanks alone the search gives npos, and erase then empties the line, which
        // the prefix test below skips.
        line.erase(0, line.find_first_not_of(" \t"));
        const auto colon = line.find(':');
        // Takes a line only if nothing but blanks stands between "ID" and the colon. In "ID   :
        // 45" the first non-blank from position 2 is at 5, where the colon is, so the id becomes
        // "45"; a line such as "ID other: 45" is passed over.
        if (line.rfind("ID", 0) != 0 || colon == std::string::npos || line.find_first_not_of(" \t", 2) != colon)
            continue;
        std::string id = line.substr(colon + 1);
        id.erase(0, id.find_first_not_of(' '));
        ids.push_back(id);
    }
    EXPECT_EQ(ids.size(), ours.size()) << list;
    std::set<Bytes> theirs;
    for (const std::string& id : ids) {
        const fs::path pem = root_.path() / "opensc.pem", der = root_.path() / "opensc.der";
        // The && chain makes the status that of the first step to fail. OpenSC writes PEM, so
        // openssl turns it back into DER for the byte comparison; both files are overwritten for
        // each id.
        const std::string out = run_command(opensc + "--read-certificate " + shell_quote(id) + " -o " +
                                                shell_quote(pem.string()) + " 2>&1 && openssl x509 -in " +
                                                shell_quote(pem.string()) + " -outform DER -out " +
                                                shell_quote(der.string()) + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
        theirs.insert(read_file(der));
    }
    // Comparing sets leaves out order and naming: OpenSC goes by ids and the client by names, but
    // the certificates themselves must be the same.
    EXPECT_EQ(theirs, ours) << list;
}

TEST_F(CardToolsTest, TriesCountDownAfterAWrongPin) {
    struct Case {
        const char* ref;
        const char* wrong_code; // the start of verify's error line
    };
    // Both PINs are tried on the same card. The second case still starts at 3 after the first has
    // used up a try, which shows that each PIN has its own counter.
    for (const Case& c : {Case{"1", "5510 "}, Case{"2", "5511 "}}) {
        SCOPED_TRACE(c.ref);
        int status = 0;
        std::string out = on_card("tries", c.ref, &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(out, "3\n");
        out = on_card("verify", c.ref, &status, "0000\n");
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        // rfind with position 0 looks at the start only, so the code must open the output and not
        // just occur somewhere in it.
        EXPECT_EQ(out.rfind(c.wrong_code, 0), 0u) << out;
        out = on_card("tries", c.ref, &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(out, "2\n");
    }
}

TEST_F(CardToolsTest, BadArgumentsGetTheUsageAndAnUnknownCertificateAnError) {
    struct Case {
        const char* args;
        int status;
    };
    const std::string r = shell_quote(reader());
    // Status 2 stands for arguments the client rejects with its usage text, 1 for well-formed
    // commands that fail when carried out. A reference that is no number and the number 256 both
    // count as bad arguments.
    for (const Case& c : {Case{"certs", 2}, Case{"cert READER", 2}, Case{"tries READER", 2},
                          Case{"tries READER one", 2}, Case{"tries READER 256", 2}, Case{"cert READER nosuch", 1},
                          Case{"certs 'No such reader'", 1}}) {
        SCOPED_TRACE(c.args);
        std::string args = c.args;
        // Replaces the six letters of READER with the quoted name; cases without the word run
        // unchanged.
        if (const auto at = args.find("READER"); at != std::string::npos) args.replace(at, 6, r);
        int status = 0;
        const std::string out = client(args, &status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
        if (c.status == 2) {
            EXPECT_NE(out.find("<ref>     the PIN: 1 authentication PIN, 2 signature PIN"), std::string::npos) << out;
        }
    }
}

TEST_F(CardToolsTest, SigusrOneTakesTheCardOutAndListenersSeeIt) {
    Program events("qocard-client", "events 120", root_.path() / "events.out");
    // The listener must be ready before the card goes, or the event could pass before anyone waits
    // for it.
    ASSERT_TRUE(eventually([&] { return events.output().find("listening") != std::string::npos; }, 30s))
        << events.output();
    ASSERT_EQ(::kill(card_->pid(), SIGUSR1), 0);
    const std::string out = "card_out\t" + reader() + "\n";
    EXPECT_TRUE(eventually([&] { return events.output().find(out) != std::string::npos; }, 30s)) << events.output();
    int status = 0;
    // Runs only after the wait for the event, so the card's removal has normally reached the card
    // server by then.
    const std::string certs = on_card("certs", "", &status);
    EXPECT_NE(status, 0) << certs;
}

// cardsim-vicc --pkcs15 in the test's own pcscd: the card comes with the
// program and goes with it.
class CardToolsViccTest : public QocardTest {};

TEST_F(CardToolsViccTest, CardsimViccServesThePkcs15CardUntilItEnds) {
    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    const fs::path certs = root_.path() / "certs";
    auto vicc = std::make_unique<ChildProcess>(
        helper_path("cardsim-vicc"),
        std::vector<std::string>{"--port", std::to_string(pcscd.port()), "--pkcs15", "--bits", "1024", "--pin",
                                 "4321", "--so-pin", "87654321", "--write-certs", certs.string()});
    // The card is in the reader before the session manager starts, so the first command does not
    // race with its insertion.
    ASSERT_TRUE(pcscd.wait_for_card(0, 60000));
    start_sessman();
    const std::string reader = shell_quote(cardsim::PrivatePcscd::reader_name(0));
    int status = 0;
    std::string out = client("cert " + reader + " sign", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(Bytes(out.begin(), out.end()), read_file(certs / "sign.der"));
    // The PIN the command line gave, not the default.
    out = client("verify " + reader + " 1", &status, "1234\n");
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    // The wrong PIN above cost one try, and the right one must still be accepted after it.
    out = client("verify " + reader + " 1", &status, "4321\n");
    EXPECT_EQ(status, 0) << out;

    Program events("qocard-client", "events 120", root_.path() / "events.out");
    ASSERT_TRUE(eventually([&] { return events.output().find("listening") != std::string::npos; }, 30s));
    ASSERT_EQ(::kill(vicc->pid(), SIGTERM), 0);
    // Both a timeout and a nonzero exit fail here, as an empty result does not equal 0.
    EXPECT_EQ(vicc->wait(30s), 0);
    EXPECT_TRUE(eventually([&] { return events.output().find("card_out\t") != std::string::npos; }, 30s))
        << events.output();
}

TEST_F(CardToolsViccTest, CardsimViccRefusesAModelBesidePkcs15) {
    struct Case {
        std::vector<std::string> args;
    };
    // The cases are a model together with --pkcs15, neither of the two, and --write-certs with a
    // model. Each must end with status 2, and no pcscd is started for them.
    for (const Case& c : {Case{{"--port", "1", "--pkcs15", "--model", "iso"}}, Case{{"--port", "1"}},
                          Case{{"--port", "1", "--model", "iso", "--write-certs", "x"}}}) {
        ChildProcess p(helper_path("cardsim-vicc"), c.args);
        EXPECT_EQ(p.wait(30s), 2);
    }
}

} // namespace
} // namespace vesk::testing::qocard_test
