// End-to-end runs of the real client and server over the lossy link. The
// check of every run: each piece of the client's input reaches the server
// once, whole and in order, the client ends with status 0 and the server is
// still serving until it is interrupted. The traces of every run are kept in
// logs/ next to this test's build directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "api/brel_core.hpp"
#include "process.hpp"
#include "support/fake_peer.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

#ifdef E2E_SANITIZED
constexpr bool kSanitized = true;  // the allocator's quarantine grows the RSS
#else
constexpr bool kSanitized = false;
#endif

// One build configuration of the two programs; all but the shipped one wait
// 1 s before every look for an answer.
struct Programs {
  const char* client;
  const char* server;
};

const Programs kV2Loss20{E2E_V2_LOSS20_CLIENT, E2E_V2_LOSS20_SERVER};
const Programs kV4Loss20{E2E_V4_LOSS20_CLIENT, E2E_V4_LOSS20_SERVER};
const Programs kV1Loss0{E2E_V1_LOSS0_CLIENT, E2E_V1_LOSS0_SERVER};
const Programs kV2Loss50{E2E_V2_LOSS50_CLIENT, E2E_V2_LOSS50_SERVER};
const Programs kShipped{E2E_SHIPPED_CLIENT, E2E_SHIPPED_SERVER};
// The window levels: 20 ms retransmission time-out, the handshake's pauses
// in ms.
const Programs kV5Loss0{E2E_V5_LOSS0_CLIENT, E2E_V5_LOSS0_SERVER};
const Programs kV5Loss20{E2E_V5_LOSS20_CLIENT, E2E_V5_LOSS20_SERVER};
const Programs kV5Loss50{E2E_V5_LOSS50_CLIENT, E2E_V5_LOSS50_SERVER};
const Programs kV6Loss0{E2E_V6_LOSS0_CLIENT, E2E_V6_LOSS0_SERVER};
const Programs kV6Loss20{E2E_V6_LOSS20_CLIENT, E2E_V6_LOSS20_SERVER};
const Programs kV6Loss50{E2E_V6_LOSS50_CLIENT, E2E_V6_LOSS50_SERVER};
// Window 1024, no loss.
const Programs kV5Wide{E2E_V5_WIDE_CLIENT, E2E_V5_WIDE_SERVER};
const Programs kV6Wide{E2E_V6_WIDE_CLIENT, E2E_V6_WIDE_SERVER};

const std::string kBound = "[VORNE] Bind du socket BREL: OK\n";
const std::string kSizeLabel = "[VORNE] Reception d'un message de taille : ";
const std::string kReceived = "[VORNE] Message Recu : ";
const std::string kSentLabel =
    "[VORNE] Appel de brel_send avec un message de taille : ";
const std::string kResultLabel =
    "[VORNE] Appel de brel_send valeur de retour : ";
const std::string kSocketError =
    "[VORNE] Erreur a la creation du socket BREL!\n";
const std::string kResent = "Pas de pdu recu, envoi d'un doublon\n";
const std::string kDuplicate = "PDU data recu (Doublon)\n";
const std::string kLost = "[BREL-CORE] Perte du paquet\n";
const std::string kDiscarded = "Error in recv\n";
const std::string kPrompt =
    "[VORNE] Entrez vos message a envoyer, CTRL+D pour quitter\n";
const std::string kClosing = "[BREL] Appel de la fonction :  brel_close\n";
const std::string kResenderEnd = "!Destruction du TESA!";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

// Counts a marker in a text that only grows, scanning each byte once.
class Tally {
 public:
  explicit Tally(std::string what) : what_(std::move(what)) {}
  size_t update(const std::string& text) {
    for (size_t pos = text.find(what_, from_); pos != std::string::npos;
         pos = text.find(what_, pos + what_.size())) {
      ++n_;
      from_ = pos + what_.size();
    }
    if (text.size() >= what_.size()) {
      from_ = std::max(from_, text.size() - what_.size() + 1);
    }
    return n_;
  }

 private:
  std::string what_;
  size_t from_ = 0;
  size_t n_ = 0;
};

// The numbers written right after each occurrence of label, in order.
std::vector<long> numbers_after(const std::string& text,
                                const std::string& label) {
  std::vector<long> out;
  for (size_t pos = text.find(label); pos != std::string::npos;
       pos = text.find(label, pos + label.size())) {
    out.push_back(std::strtol(text.c_str() + pos + label.size(), nullptr, 10));
  }
  return out;
}

// The messages the client makes of its input, as its bounded line reader
// cuts them: at most 999 bytes, a piece ends after a line end. A message is
// its piece up to the first NUL: the rest of that read is not sent.
std::vector<std::string> pieces_of(const std::string& input) {
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < input.size()) {
    size_t n = 0;
    while (i + n < input.size() && n < 999) {
      if (input[i + n++] == '\n') break;
    }
    std::string piece = input.substr(i, n);
    pieces.push_back(piece.substr(0, piece.find('\0')));
    i += n;
  }
  return pieces;
}

std::vector<long> sizes_of(const std::vector<std::string>& pieces) {
  std::vector<long> sizes;
  for (const std::string& p : pieces) sizes.push_back(p.size() + 1);
  return sizes;
}

// The texts the server printed, in order, each cut to the size it reported
// minus the NUL. The reception thread's lines may follow a text that has no
// line end, so the size, not the next line end, says where a text stops. A
// text not yet completely written is left out.
std::vector<std::string> server_pieces(const std::string& out) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (long size : numbers_after(out, kSizeLabel)) {
    pos = out.find(kReceived, pos);
    if (pos == std::string::npos) break;
    pos += kReceived.size();
    size_t len = size > 0 ? static_cast<size_t>(size - 1) : 0;
    if (pos + len > out.size()) break;
    pieces.push_back(out.substr(pos, len));
    pos += len;
  }
  return pieces;
}

std::string test_id() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string id = std::string(info->test_suite_name()) + "." + info->name();
  std::replace(id.begin(), id.end(), '/', '_');
  return id;
}

// What one run measured.
struct Figures {
  size_t pieces = 0;       // messages the client made of its input
  size_t delivered = 0;    // texts the server printed
  double client_s = 0;     // client start to client end
  size_t lost_client = 0;  // datagrams the client's link dropped
  size_t lost_server = 0;  // datagrams the server's link dropped
  size_t resent = 0;       // data PDUs the client sent again
  size_t duplicates = 0;   // data PDUs the server acknowledged again
};

void print(const Figures& f) {
  std::printf(
      "figures: %zu pieces, %zu delivered, client %.1f s (%.2f s per "
      "message), lost %zu by the client and %zu by the server, %zu resent, "
      "%zu duplicates acknowledged and not delivered\n",
      f.pieces, f.delivered, f.client_s,
      f.pieces > 0 ? f.client_s / static_cast<double>(f.pieces) : 0.0,
      f.lost_client, f.lost_server, f.resent, f.duplicates);
}

// One run of a server and a client of one configuration. The processes are
// killed when the session ends, whatever happened; their output is written
// to logs/<test>.<role>.log.
class Session {
 public:
  // run names the logs of a second session in the same test.
  explicit Session(const Programs& programs, std::string run = "")
      : programs_(programs), run_(std::move(run)) {
    std::filesystem::create_directories(E2E_LOG_DIR);
  }
  ~Session() {
    keep("client", client_);
    keep("server", server_);
  }

  std::string log_path(const std::string& role) const {
    std::string path = std::string(E2E_LOG_DIR) + "/" + test_id();
    if (!run_.empty()) path += "." + run_;
    return path + "." + role;
  }

  // prefix runs the program under another one (valgrind).
  Process& start_server(std::vector<std::string> prefix = {}) {
    keep("server", server_);
    prefix.push_back(programs_.server);
    server_ = std::make_unique<Process>(prefix);
    return *server_;
  }

  // A program with its standard error in <log>.stderr and the given limits.
  Process& start_alone(bool server, const Process::Setup& setup,
                       const std::string& stdin_path = "") {
    std::unique_ptr<Process>& p = server ? server_ : client_;
    keep(server ? "server" : "client", p);
    p = std::make_unique<Process>(
        std::vector<std::string>{server ? programs_.server : programs_.client},
        stdin_path, Process::Stdin::kFile, setup);
    return *p;
  }

  // The client reading a non-blocking pipe; the test writes input through
  // client().write_input() and ends it with close_input().
  Process& start_client_on_pipe(const std::string& input) {
    input_ = input;
    client_started_ = Clock::now();
    client_ =
        std::make_unique<Process>(std::vector<std::string>{programs_.client},
                                  "", Process::Stdin::kNonBlockingPipe);
    return *client_;
  }

  Process& start_client(const std::string& input,
                        std::vector<std::string> prefix = {}) {
    input_ = input;
    std::string path = log_path("input.txt");
    std::ofstream(path, std::ios::binary) << input;
    prefix.push_back(programs_.client);
    client_started_ = Clock::now();
    client_ = std::make_unique<Process>(prefix, path);
    return *client_;
  }

  // The client with its standard input closed: it has no input at all.
  Process& start_client_without_stdin() {
    input_.clear();
    client_started_ = Clock::now();
    client_ =
        std::make_unique<Process>(std::vector<std::string>{programs_.client},
                                  "", Process::Stdin::kClosed);
    return *client_;
  }

  Process& server() { return *server_; }
  Process& client() { return *client_; }

  // Gathers the output of both programs until done() or the bound.
  bool wait_for(const std::function<bool()>& done, Clock::duration bound) {
    std::vector<Process*> running;
    for (Process* p : {server_.get(), client_.get()}) {
      if (p != nullptr) running.push_back(p);
    }
    return Process::pump(running, Clock::now() + bound, done);
  }

  bool wait_until_bound(Clock::duration bound = 30s) {
    return wait_for(
        [this] { return server_->output().find(kBound) != std::string::npos; },
        bound);
  }

  // Waits for the client's end and for the server to print every piece,
  // then interrupts the server; checks the delivery and returns the figures.
  Figures finish(Clock::duration client_bound,
                 std::chrono::milliseconds server_grace = 5s) {
    const std::vector<std::string> expected = pieces_of(input_);
    Figures f;
    f.pieces = expected.size();

    Tally printed(kReceived);
    Clock::time_point client_end{};
    bool client_ended = wait_for(
        [&] {
          if (client_->finished() && client_end == Clock::time_point{}) {
            client_end = Clock::now();
          }
          return client_->finished();
        },
        client_bound);
    EXPECT_TRUE(client_ended) << "the client did not end in time";
    if (!client_ended) client_end = Clock::now();  // still running
    f.client_s =
        std::chrono::duration<double>(client_end - client_started_).count();
    // The last acknowledgement leaves before the server prints its message.
    bool all_printed = wait_for(
        [&] {
          return printed.update(server_->output()) >= expected.size() &&
                 server_pieces(server_->output()).size() >= expected.size();
        },
        10s);
    EXPECT_TRUE(all_printed) << "the server did not print every piece";
    EXPECT_FALSE(server_->finished()) << "the server ended by itself";
    int status = server_->stop(SIGINT, server_grace);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        << "server wait status " << status;

    const std::string& c = client_->output();
    const std::string& s = server_->output();
    EXPECT_EQ(client_->exit_code(), 0);
    EXPECT_EQ(count(c, kClosing), 1u) << "the client did not close its socket";
    EXPECT_EQ(numbers_after(c, kSentLabel), sizes_of(expected));
    EXPECT_EQ(numbers_after(c, kResultLabel), sizes_of(expected));
    std::vector<std::string> got = server_pieces(s);
    EXPECT_EQ(got, expected) << "see " << log_path("server.log");
    EXPECT_EQ(numbers_after(s, kSizeLabel), sizes_of(expected));

    f.delivered = got.size();
    f.lost_client = count(c, kLost);
    f.lost_server = count(s, kLost);
    f.resent = count(c, kResent);
    f.duplicates = count(s, kDuplicate);
    print(f);
    return f;
  }

 private:
  // Writes a program's output to its log; a second run of the same role
  // gets its own file.
  void keep(const std::string& role, std::unique_ptr<Process>& p) {
    if (!p) return;
    int& runs = role == "server" ? server_runs_ : client_runs_;
    ++runs;
    // Appended piece by piece: GCC 12 at -O2 takes "." + std::to_string()
    // for an overlapping copy (a false -Wrestrict).
    std::string name = role;
    if (runs > 1) {
      name += '.';
      name += std::to_string(runs);
    }
    std::ofstream(log_path(name + ".log"), std::ios::binary) << p->output();
    p.reset();
  }

  const Programs& programs_;
  std::string run_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> client_;
  std::string input_;
  Clock::time_point client_started_{};
  int server_runs_ = 0;
  int client_runs_ = 0;
};

std::string lines(std::initializer_list<const char*> texts) {
  std::string out;
  for (const char* t : texts) out += std::string(t) + "\n";
  return out;
}

// 1500 digits counting 0 to 9 over and over, so that the first byte of each
// piece shows where the cut fell.
std::string long_line() {
  std::string out;
  for (int i = 0; out.size() < 1500; ++i) out += std::to_string(i % 10);
  return out.substr(0, 1500) + "\n";
}

// ---------------------------------------------------------------------------
// Delivery in each configuration
// ---------------------------------------------------------------------------

struct DeliveryCase {
  const char* name;
  const Programs* programs;
  std::string input;
  int client_bound_s;  // generous: several times the measured run
  // The window levels only: the client's link script (BREL_LINK), and a
  // bound on the data PDUs it sends per message (0: none).
  const char* client_link = nullptr;
  int copies_per_message_at_most = 0;
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, EveryPieceArrivesOnceInOrder) {
  const DeliveryCase& c = GetParam();
  Session s(*c.programs);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  s.start_client(c.input);
  s.finish(seconds(c.client_bound_s));
}

const std::string kDozen =
    lines({"premier message", "", "deux mots", "accents : é à ç ù"}) +
    long_line() +
    lines({"tab\tet  espaces ", "6", "septième", "", "neuvième ligne",
           "dixième"}) +
    "dernière ligne, sans fin de ligne";

INSTANTIATE_TEST_SUITE_P(
    Configurations, Delivery,
    ::testing::Values(
        DeliveryCase{"Level2Loss20", &kV2Loss20, kDozen, 60},
        DeliveryCase{"Level4Loss20HandshakeFirst", &kV4Loss20,
                     lines({"un", "deux", "trois", "quatre", "cinq"}), 60},
        DeliveryCase{"Level1NoLoss", &kV1Loss0,
                     lines({"un", "", "trois"}) + long_line(), 20},
        DeliveryCase{"Shipped", &kShipped, lines({"bonjour", "au revoir"}), 60},
        DeliveryCase{"Level2Loss50", &kV2Loss50,
                     lines({"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8",
                            "l9", "l10"}),
                     80},
        // No message: the client connects, closes and ends at once.
        DeliveryCase{"EmptyInputLevel4", &kV4Loss20, "", 30},
        // Sent up to the NUL, with its terminator; the rest of the line is
        // dropped, the next line is whole.
        DeliveryCase{"LineHoldingANul", &kV2Loss20,
                     std::string("avant") + '\0' + "après\n" + "suite\n", 30}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The window levels
// ---------------------------------------------------------------------------

class WindowDelivery : public ::testing::TestWithParam<DeliveryCase> {};

// Every piece once and in order, and the close returns only once the
// window is empty.
TEST_P(WindowDelivery, EveryPieceArrivesOnceInOrderAndTheCloseWaits) {
  const DeliveryCase& c = GetParam();
  Session s(*c.programs);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  if (c.client_link != nullptr) setenv("BREL_LINK", c.client_link, 1);
  s.start_client(c.input);
  unsetenv("BREL_LINK");
  Figures f = s.finish(seconds(c.client_bound_s));
  const std::string& out = s.client().output();
  // A close that finds the window already empty has nothing to wait for and
  // writes neither line; a close that waits ends with every message acked.
  EXPECT_EQ(count(out, "fermeture : tous les messages sont acquittes\n"),
            count(out, "fermeture : attente de l'acquittement"))
      << "see " << s.log_path("client.log");
  EXPECT_EQ(count(out, "fermeture abandonnee"), 0u);
  std::printf(
      "figures: %zu data PDUs sent again, %zu full-window waits, %zu "
      "repeats and %zu out of order at the server\n",
      count(out, "Packet renvoye"), count(out, "fenetre pleine"),
      count(s.server().output(), kDuplicate),
      count(s.server().output(), "PDU data hors sequence"));
  EXPECT_EQ(f.delivered, f.pieces);
  if (c.copies_per_message_at_most > 0) {
    EXPECT_LE(f.pieces + count(out, "Packet renvoye"),
              f.pieces * c.copies_per_message_at_most);
  }
}

// Numbered lines after the dozen: enough to fill the window several times.
std::string window_input() {
  std::string out = kDozen + "\n";
  for (int i = 1; i <= 40; ++i) out += "ligne " + std::to_string(i) + "\n";
  return out;
}

// 1500 numbered lines: the window of 1024 fills once and drains.
std::string wide_input() {
  std::string out;
  for (int i = 1; i <= 1500; ++i) out += "ligne " + std::to_string(i) + "\n";
  return out;
}

// Every data copy held 25 ms by the client's link, beyond the 20 ms
// time-out: each message times out before its acknowledgement can come, and
// a whole window of acknowledgements comes back at once.
constexpr char kHeldBeyondTheTimeOut[] = "delay data#1-4294967295 25";

INSTANTIATE_TEST_SUITE_P(
    Levels, WindowDelivery,
    ::testing::Values(
        DeliveryCase{"Level5Loss0", &kV5Loss0, window_input(), 30},
        DeliveryCase{"Level5Loss20", &kV5Loss20, window_input(), 60},
        DeliveryCase{"Level5Loss50", &kV5Loss50, window_input(), 90},
        DeliveryCase{"Level6Loss0", &kV6Loss0, window_input(), 30},
        DeliveryCase{"Level6Loss20", &kV6Loss20, window_input(), 60},
        DeliveryCase{"Level6Loss50", &kV6Loss50, window_input(), 90},
        // Message 3's first copy lost: the acknowledgements of the next
        // ones show the gap, its copy is sent at once and delivered once.
        DeliveryCase{"Level6DataLostOnceGoesAgainAtTheGap", &kV6Loss0,
                     window_input(), 30, "drop data#3", 2},
        // Go-Back-N sends the whole window again at each time-out.
        DeliveryCase{"Level5WideWindowHeldBeyondTheTimeOut", &kV5Wide,
                     wide_input(), 60, kHeldBeyondTheTimeOut, 32},
        DeliveryCase{"Level6WideWindowHeldBeyondTheTimeOut", &kV6Wide,
                     wide_input(), 60, kHeldBeyondTheTimeOut, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// A client whose link still holds a delayed datagram when it ends: the copy
// sent again at the time-out delivers it, the client ends at once with the
// datagram never sent, and the queue it leaves behind is no fault (a
// sanitized build reports any).
TEST(WindowFault, ClientEndsWhileItsLinkHoldsADatagram) {
  Session s(kV6Loss0);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  setenv("BREL_LINK", "delay data#1 600000", 1);
  s.start_client(lines({"un", "deux", "trois"}));
  unsetenv("BREL_LINK");
  Figures f = s.finish(seconds(30));
  const std::string& out = s.client().output();
  EXPECT_EQ(count(out,
                  "[BREL-CORE] Paquet retarde de 600000 ms (lien "
                  "scripte)\n"),
            1u);
  EXPECT_EQ(count(out, "[BREL-CORE] Envoi du paquet retarde\n"), 0u);
  EXPECT_EQ(f.delivered, f.pieces);
}

// ---------------------------------------------------------------------------
// Set-up failures
// ---------------------------------------------------------------------------

// What keeps a program from making its socket.
enum class Cause {
  kPortHeld,      // another socket has the program's UDP port
  kNoDescriptor,  // RLIMIT_NOFILE 4: nothing left beyond the socket
  kNoThread,      // RLIMIT_AS 9000 KiB: no room for the reception thread
};

struct SetupCase {
  const char* name;
  bool server;  // which program is started
  Cause cause;
  std::string cause_line;  // all that the program writes on standard error
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class SetupFailure : public ::testing::TestWithParam<SetupCase> {};

// Starts the program with its port held and checks the clean exit.
void expect_socket_error(Session& s, bool server) {
  Process& p = server ? s.start_server() : s.start_client("jamais\n");
  ASSERT_TRUE(s.wait_for([&] { return p.finished(); }, 10s));
  EXPECT_EQ(p.exit_code(), 1);
  EXPECT_NE(p.output().find("\n" + kSocketError), std::string::npos)
      << p.output();
  EXPECT_EQ(p.output().find("Creation du socket BREL: OK"), std::string::npos);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The trace keeps its line; standard error has one line more, the cause.
TEST_P(SetupFailure, EndsWithTheSocketErrorAndItsCause) {
  const SetupCase& c = GetParam();
  if (c.cause == Cause::kNoThread && kSanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space "
                    "than the limit that refuses the thread";
  }
  Session s(kShipped);
  std::unique_ptr<FakePeer> holder;
  Process::Setup setup{};
  setup.stderr_path = s.log_path(c.server ? "server.stderr" : "client.stderr");
  switch (c.cause) {
    case Cause::kPortHeld:
      holder = std::make_unique<FakePeer>(
          c.server ? BREL_SERVER_UDP_PORT : BREL_CLIENT_UDP_PORT, 9);
      break;
    case Cause::kNoDescriptor:
      setup.limits = {{RLIMIT_NOFILE, 4}};
      break;
    case Cause::kNoThread:
      setup.limits = {{RLIMIT_AS, 9000 * 1024}};
      break;
  }
  Process& p = s.start_alone(c.server, setup);
  ASSERT_TRUE(s.wait_for([&] { return p.finished(); }, 10s));
  EXPECT_EQ(p.exit_code(), 1);
  EXPECT_NE(p.output().find("\n" + kSocketError), std::string::npos)
      << p.output();
  EXPECT_EQ(p.output().find("Creation du socket BREL: OK"), std::string::npos);
  EXPECT_EQ(read_text(setup.stderr_path), c.cause_line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SetupFailure,
    ::testing::Values(
        SetupCase{"ServerPortHeld", true, Cause::kPortHeld,
                  "bind UDP port 13487: Address already in use"},
        SetupCase{"ClientPortHeld", false, Cause::kPortHeld,
                  "bind UDP port 13488: Address already in use"},
        SetupCase{"ServerNoDescriptor", true, Cause::kNoDescriptor,
                  "look up localhost: Too many open files"},
        SetupCase{"ClientNoDescriptor", false, Cause::kNoDescriptor,
                  "look up localhost: Too many open files"},
        SetupCase{"ServerNoThread", true, Cause::kNoThread,
                  "start the reception thread: Resource temporarily "
                  "unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

// A window-level client whose lines did not all get through ends with a
// status of its own and says why on standard error, never with 0.
constexpr int kNotDelivered = 3;
const std::string kThreadRefused =
    "creation du thread des acquittements impossible\n";

struct UndeliveredCase {
  const char* name;
  const Programs* programs;
};

void PrintTo(const UndeliveredCase& c, std::ostream* os) { *os << c.name; }

class WindowUndelivered : public ::testing::TestWithParam<UndeliveredCase> {};

// The server is killed once the connection stands; five lines then go into
// the window and nothing acknowledges them: the close gives up.
TEST_P(WindowUndelivered, ServerKilledAfterTheHandshake) {
  Session s(*GetParam().programs);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  Process& client = s.start_client_on_pipe("");
  ASSERT_TRUE(s.wait_for(
      [&] { return client.output().find(kPrompt) != std::string::npos; }, 10s))
      << client.output();
  s.server().stop(SIGKILL, 5s);
  EXPECT_TRUE(
      client.write_input(lines({"un", "deux", "trois", "quatre", "cinq"})));
  client.close_input();
  ASSERT_TRUE(s.wait_for([&] { return client.finished(); }, 60s))
      << client.output();
  EXPECT_EQ(count(client.output(), "fermeture abandonnee"), 1u)
      << client.output();
  EXPECT_EQ(count(client.output(),
                  "the close gave up before every line sent "
                  "was acknowledged\n"),
            1u)
      << client.output();
  EXPECT_EQ(client.exit_code(), kNotDelivered) << client.output();
  EXPECT_EQ(count(s.server().output(), kReceived), 0u);
}

// An unprivileged user allowed one process cannot start the acknowledgement
// thread: no line goes into the window, and brel_send gives -1 for each.
// Started as root the client runs as nobody, whom the limit binds.
TEST_P(WindowUndelivered, AcknowledgementThreadCannotStart) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the leak check at exit starts a thread of its own, which "
                  "the limit refuses";
#endif
  Session s(*GetParam().programs);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  Process::Setup setup{};
  setup.stderr_path = s.log_path("client.stderr");
  setup.limits = {{RLIMIT_NPROC, 1}};
  setup.user = 65534;
  const std::string input = s.log_path("input.txt");
  std::ofstream(input, std::ios::binary) << lines({"un", "deux"});
  Process& client = s.start_alone(false, setup, input);
  ASSERT_TRUE(s.wait_for([&] { return client.finished(); }, 30s))
      << client.output();
  if (count(client.output(), kThreadRefused) == 0) {
    GTEST_SKIP() << "RLIMIT_NPROC 1 does not refuse this user a thread (a "
                    "privileged user, not mapped to nobody): the client "
                    "sent its lines";
  }
  EXPECT_EQ(count(client.output(), kThreadRefused), 2u) << client.output();
  EXPECT_EQ(numbers_after(client.output(), kResultLabel),
            (std::vector<long>{-1, -1}));
  EXPECT_EQ(client.exit_code(), kNotDelivered) << client.output();
  EXPECT_EQ(read_text(setup.stderr_path),
            "2 of 2 lines not handed over (brel_send gave -1)\n");
  EXPECT_EQ(count(s.server().output(), kReceived), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, WindowUndelivered,
    ::testing::Values(UndeliveredCase{"Level5", &kV5Loss0},
                      UndeliveredCase{"Level6", &kV6Loss0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Fault runs
// ---------------------------------------------------------------------------

TEST(Fault, ServerRunsNormallyOnceItsPortIsReleased) {
  Session s(kV2Loss20);
  {
    FakePeer holder(BREL_SERVER_UDP_PORT, 9);
    expect_socket_error(s, true);
  }
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  s.start_client(lines({"après", "la", "libération"}));
  s.finish(30s);
}

TEST(Fault, ClientStartedBeforeTheServer) {
  Session s(kV2Loss20);
  s.start_client(lines({"envoyé", "avant", "le", "serveur", "fin"}));
  // The first message goes unanswered until the server is there.
  Tally resent(kResent);
  ASSERT_TRUE(
      s.wait_for([&] { return resent.update(s.client().output()) >= 3; }, 20s))
      << s.client().output();
  size_t before_server = count(s.client().output(), kResent);
  s.start_server();
  Figures f = s.finish(60s);
  std::printf("figures: %zu resends before the server started\n",
              before_server);
  EXPECT_GE(f.resent, before_server);
}

// Datagrams from a foreign UDP port: well-formed data, acknowledgements and
// SYNs that the server would act on if it took them, and random bytes of
// every length (shorter than a header too).
std::vector<Bytes> flood_datagrams(size_t n) {
  std::mt19937 random(2024);
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t bit = static_cast<uint32_t>(i / 4 % 2);
    switch (i % 4) {
      case 0:
        out.push_back(pdu_bytes(1234, 1234, bit, BREL_NO_NUMBER, 0, 0, 0,
                                std::string("INTRUS\n") + '\0'));
        break;
      case 1:
        out.push_back(pdu_bytes(1234, 1234, BREL_NO_NUMBER, bit, 0, 1));
        break;
      case 2:
        out.push_back(pdu_bytes(1234, 1234, bit, BREL_NO_NUMBER, 1, 0));
        break;
      default: {
        Bytes b(random() % 1600);
        for (uint8_t& x : b) x = static_cast<uint8_t>(random());
        out.push_back(b);
      }
    }
  }
  return out;
}

// The kernel's account of the UDP socket bound to 127.0.0.1:port in this
// network namespace: bytes queued for reading and datagrams dropped for want
// of room. Both -1 when no such socket is listed.
struct UdpQueue {
  long queued = -1;
  long drops = -1;
};

UdpQueue udp_queue(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid,
        time_out, inode, ref, pointer;
    long drops = -1;
    fields >> slot >> address >> remote >> state >> queues >> timer >>
        retransmits >> uid >> time_out >> inode >> ref >> pointer >> drops;
    if (address != local) continue;
    size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    return {std::strtol(queues.c_str() + colon + 1, nullptr, 16), drops};
  }
  return {};
}

// The datagrams the client's link actually let through to the server.
size_t datagrams_through(const std::string& client_output) {
  return count(client_output, "Packet envoye\n") +
         count(client_output, kResent) - count(client_output, kLost);
}

TEST(Fault, ForeignFloodIsDiscardedAndMemoryStaysFlat) {
  constexpr size_t kFlood = 20000;
  constexpr long kQueueBound = 64 * 1024;  // a third of the receive buffer
  constexpr long kMarginKib = 1024;
  const std::vector<Bytes> flood = flood_datagrams(kFlood);

  Session s(kV2Loss20);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  s.start_client(
      lines({"pendant", "le", "déluge", "de", "datagrammes", "étrangers"}));
  Tally printed(kReceived);
  ASSERT_TRUE(s.wait_for(
      [&] { return printed.update(s.server().output()) >= 1; }, 30s));
  const long rss_before = resident_kib(s.server().pid());
  const UdpQueue at_start = udp_queue(BREL_SERVER_UDP_PORT);
  ASSERT_GE(at_start.drops, 0) << "the server's socket is not listed";

  // The server writes nothing for a foreign datagram, so the flooder paces
  // itself by the kernel's queue of the server's socket: it never lets it
  // grow past kQueueBound, so that the kernel drops none and every datagram
  // is read by the server's receive.
  std::atomic<bool> stop{false};
  std::atomic<bool> flood_over{false};
  std::atomic<size_t> sent{0};
  UdpQueue after{};    // written by the flooder before flood_over
  double flood_s = 0;  // likewise
  FakePeer foreign(0, BREL_SERVER_UDP_PORT);
  auto queue_at_most = [&](long bound) {
    const Clock::time_point give_up = Clock::now() + 10s;
    UdpQueue q;
    while ((q = udp_queue(BREL_SERVER_UDP_PORT)).queued > bound && !stop &&
           Clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    return q;
  };
  std::thread flooder([&] {
    const Clock::time_point flood_start = Clock::now();
    for (const Bytes& d : flood) {
      if (sent % 16 == 0) queue_at_most(kQueueBound);
      if (stop) break;
      foreign.inject(d);
      ++sent;
    }
    // Every datagram sent has been read once the queue is empty again.
    after = queue_at_most(0);
    flood_s = std::chrono::duration<double>(Clock::now() - flood_start).count();
    flood_over = true;
  });
  // The flooder's end is no event of the programs: look at it every 100 ms.
  auto all_done = [&] {
    return flood_over && s.client().finished() &&
           server_pieces(s.server().output()).size() >= 6;
  };
  const Clock::time_point bound = Clock::now() + 60s;
  while (!all_done() && Clock::now() < bound) s.wait_for(all_done, 100ms);
  const bool done = all_done();
  stop = true;
  flooder.join();
  const long rss_after = resident_kib(s.server().pid());
  EXPECT_TRUE(done) << "the transfer did not complete";
  EXPECT_EQ(sent, kFlood);
  EXPECT_EQ(after.queued, 0) << "the server left datagrams unread";
  EXPECT_EQ(after.drops, at_start.drops) << "the kernel dropped datagrams";
  std::printf(
      "figures: %zu datagrams flooded and read in %.2f s, %ld dropped by the "
      "kernel; server RSS %ld KiB before, %ld KiB after\n",
      sent.load(), flood_s, after.drops - at_start.drops, rss_before,
      rss_after);
  s.finish(5s);
  const std::string& out = s.server().output();
  EXPECT_EQ(count(out, kDiscarded), 0u) << "foreign datagrams are traced";
  EXPECT_EQ(count(out, "INTRUS"), 0u)
      << "a foreign datagram reached the dispatcher";
  // Every receive that returned gave the dispatcher one of the client's
  // datagrams.
  EXPECT_EQ(count(out, "j'ai recv\n"), datagrams_through(s.client().output()));
  if (!kSanitized) {
    EXPECT_LE(rss_after - rss_before, kMarginKib);
  }
}

// A stranger sending to the client's port from before its start: its
// datagrams are dropped without ending the waits for the SYN-ACK (level 4)
// and the acknowledgements, so the transfer takes the very retransmissions
// of a run without it (the unseeded generators of both programs draw the
// same losses).
struct StrangerRun {
  const char* name;
  const Programs* programs;
};

void PrintTo(const StrangerRun& r, std::ostream* os) { *os << r.name; }

class StrangerAtTheClient : public ::testing::TestWithParam<StrangerRun> {};

TEST_P(StrangerAtTheClient, CostsNoRetransmission) {
  const Programs& programs = *GetParam().programs;
  const std::string kSynResent =
      "SYN ACK pas encore recu, envoi d'un doublon du syn\n";
  const std::string input =
      lines({"un", "étranger", "écrit", "au", "client", "pendant", "l'envoi"});
  Figures quiet;
  size_t quiet_syn_resent = 0;
  {
    Session s(programs, "quiet");
    s.start_server();
    ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
    s.start_client(input);
    quiet = s.finish(60s);
    quiet_syn_resent = count(s.client().output(), kSynResent);
  }

  Session s(programs, "flooded");
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  // Bursts of 5 every 100 ms: what queues during a 1 s pause stays well
  // inside the client's receive buffer, so the kernel drops nothing.
  std::mutex m;
  std::condition_variable wake;
  bool stop = false;  // guarded by m
  size_t sent = 0;
  FakePeer stranger(0, BREL_CLIENT_UDP_PORT);
  std::thread flooder([&] {
    std::unique_lock<std::mutex> lk(m);
    for (uint32_t i = 0; !stop; ++i) {
      lk.unlock();
      for (uint32_t bit = 0; bit < 2; ++bit) {
        stranger.inject(pdu_bytes(1234, 1234, BREL_NO_NUMBER, bit, 0, 1));
      }
      stranger.inject(pdu_bytes(1234, 1234, i % 2, BREL_NO_NUMBER, 0, 0, 0,
                                std::string("INTRUS\n") + '\0'));
      stranger.inject(pdu_bytes(1234, 1234, 0, i % 2, 1, 1));
      stranger.inject(Bytes{1, 2, 3, 4, 5});
      sent += 5;
      lk.lock();
      wake.wait_for(lk, 100ms, [&] { return stop; });
    }
  });
  s.start_client(input);
  Figures flooded = s.finish(60s);
  {
    std::lock_guard<std::mutex> lk(m);
    stop = true;
  }
  wake.notify_all();
  flooder.join();
  const size_t syn_resent = count(s.client().output(), kSynResent);
  std::printf(
      "figures: %zu foreign datagrams at the client; %zu retransmissions "
      "(%zu of the SYN) with them, %zu (%zu) without\n",
      sent, flooded.resent + syn_resent, syn_resent,
      quiet.resent + quiet_syn_resent, quiet_syn_resent);
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(flooded.resent, quiet.resent);
  EXPECT_EQ(syn_resent, quiet_syn_resent);
  EXPECT_EQ(flooded.lost_client, quiet.lost_client);
  EXPECT_EQ(flooded.lost_server, quiet.lost_server);
  EXPECT_EQ(count(s.client().output(), "mauvais pdu"), 0u)
      << "a foreign datagram reached the sender";
  EXPECT_EQ(count(s.client().output(), "Le pdu recu n'est pas un SYN ACK"), 0u)
      << "a foreign datagram reached the handshake";
}

INSTANTIATE_TEST_SUITE_P(
    Fault, StrangerAtTheClient,
    ::testing::Values(StrangerRun{"Level2", &kV2Loss20},
                      StrangerRun{"Level4HandshakeToo", &kV4Loss20}),
    [](const auto& info) { return std::string(info.param.name); });

// Before the client starts, someone on its port sends SYNs whose seq_num is
// no bit to a level-4 server that accepts: each is refused as unexpected and
// changes nothing, so the real client's handshake and lines go through.
TEST(Fault, SynsWhoseNumberIsNoBitLeaveTheServerAsItWas) {
  const uint32_t kNoBits[] = {2, 5, 200, 255, 257, 4294967295U};
  const std::string kUnexpected = "PDU inattendu recu :\n";
  Session s(kV4Loss20);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  ASSERT_TRUE(s.wait_for(
      [&] {
        return s.server().output().find(
                   "état du socket en attendant l'établissement de "
                   "connection\n") != std::string::npos;
      },
      10s))
      << s.server().output();
  {
    FakePeer stranger = FakePeer::client();
    for (uint32_t seq : kNoBits) {
      stranger.inject(pdu_bytes(0, 1234, seq, BREL_NO_NUMBER, 1, 0));
    }
    Tally refused(kUnexpected);
    EXPECT_TRUE(s.wait_for(
        [&] { return refused.update(s.server().output()) >= 6; }, 10s))
        << s.server().output();
  }
  EXPECT_EQ(count(s.server().output(), "Construction du Pdu SYN ACK"), 0u)
      << s.server().output();
  s.start_client(lines({"un", "deux", "trois", "quatre", "cinq", "six"}));
  s.finish(60s);
}

// The client's input a non-blocking pipe that is empty whenever the client
// comes to read it: each line is written only once the client has sent the
// one before, in two halves 100 ms apart. The client waits for what has not
// come yet and sends every line once, whole, in order.
TEST(Fault, ClientOnANonBlockingPipeSendsEveryLine) {
  const std::vector<std::string> input_lines = {
      "lent\n", "coupé en deux morceaux\n", "\n", "quatre\n", "la fin"};
  std::string input;
  for (const std::string& l : input_lines) input += l;
  Session s(kV2Loss20);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  Process& client = s.start_client_on_pipe(input);
  auto pump = [&](auto duration) {
    s.wait_for([] { return false; }, duration);
  };
  ASSERT_TRUE(s.wait_for(
      [&] { return client.output().find(kPrompt) != std::string::npos; }, 10s))
      << client.output();
  for (size_t i = 0; i < input_lines.size(); ++i) {
    // The line before has gone: the client is reading the empty pipe.
    ASSERT_TRUE(s.wait_for(
        [&] {
          return client.finished() || count(client.output(), kResultLabel) >= i;
        },
        30s));
    pump(100ms);
    const std::string& line = input_lines[i];
    bool taken = client.write_input(line.substr(0, line.size() / 2));
    pump(100ms);
    taken = taken && client.write_input(line.substr(line.size() / 2));
    EXPECT_TRUE(taken) << "the client had ended before line " << i + 1;
    if (!taken) break;
  }
  client.close_input();
  s.finish(60s);
}

// A standard input that cannot be read (a directory) is no end of input:
// the client closes its socket, names the error on standard error and ends
// with status 1.
TEST(Fault, ClientInputReadErrorEndsWithStatus1) {
  Session s(kV2Loss20);
  Process::Setup setup{};
  setup.stderr_path = s.log_path("client.stderr");
  Process& client = s.start_alone(false, setup, "/");
  ASSERT_TRUE(s.wait_for([&] { return client.finished(); }, 10s))
      << client.output();
  EXPECT_EQ(client.exit_code(), 1);
  EXPECT_EQ(count(client.output(), kPrompt), 1u) << client.output();
  EXPECT_EQ(count(client.output(), kClosing), 1u) << client.output();
  EXPECT_EQ(count(client.output(), kSentLabel), 0u) << client.output();
  EXPECT_EQ(read_text(setup.stderr_path),
            std::string("read standard input: ") + strerror(EISDIR) + "\n");
}

// A client started with its standard input closed: its socket must not take
// descriptor 0, or the line reader would read datagrams as input.
TEST(Fault, ClientWithStdinClosedReadsNoDatagramAsInput) {
  Session s(kV2Loss20);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  const Clock::time_point started = Clock::now();
  Process& client = s.start_client_without_stdin();
  ASSERT_TRUE(s.wait_for(
      [&] {
        return client.finished() ||
               client.output().find(kPrompt) != std::string::npos;
      },
      10s))
      << client.output();
  FakePeer stranger(0, BREL_CLIENT_UDP_PORT);
  stranger.inject(Bytes{'I', 'N', 'T', 'R', 'U', 'S', '\n'});
  EXPECT_TRUE(s.wait_for([&] { return client.finished(); }, 5s))
      << "the client did not end: " << client.output();
  std::printf(
      "figures: client with stdin closed ended %.2f s after its start\n",
      std::chrono::duration<double>(Clock::now() - started).count());
  EXPECT_EQ(client.exit_code(), 0);
  EXPECT_EQ(count(client.output(), kClosing), 1u);
  // Long enough for a message to have crossed a 1 s pause.
  s.wait_for(
      [&] { return s.server().output().find(kReceived) != std::string::npos; },
      3s);
  EXPECT_EQ(s.server().output().find(kReceived), std::string::npos)
      << s.server().output();
  EXPECT_FALSE(s.server().finished());
  s.server().stop(SIGINT, 5s);
}

// After the handshake's ACK the SYN-ACK resender ends and says so in a text
// without a line end: it must be out at once, not with the next line.
TEST(Fault, ResenderEndIsWrittenAtOnce) {
  Session s(kV4Loss20);
  s.start_server();
  ASSERT_TRUE(s.wait_until_bound()) << s.server().output();
  FakePeer client = FakePeer::client();
  const Bytes syn = pdu_bytes(0, 1234, 0, BREL_NO_NUMBER, 1, 0);
  std::optional<Bytes> syn_ack;
  // A SYN sent before the server accepts is not answered: send it again.
  for (int attempt = 0; attempt < 10 && !syn_ack; ++attempt) {
    client.inject(syn);
    syn_ack = client.receive(1500ms);
  }
  ASSERT_TRUE(syn_ack.has_value()) << s.server().output();
  ASSERT_GE(syn_ack->size(), 15u);
  ASSERT_EQ((*syn_ack)[12], 1) << describe(*syn_ack);
  ASSERT_EQ((*syn_ack)[13], 1) << describe(*syn_ack);
  client.inject(pdu_bytes(0, 1234, BREL_NO_NUMBER, 0, 0, 1));
  const Clock::time_point acked = Clock::now();
  // The resender looks at the socket once per time-out (1 s).
  EXPECT_TRUE(s.wait_for(
      [&] {
        return s.server().output().find(kResenderEnd) != std::string::npos;
      },
      2s))
      << s.server().output();
  std::printf("figures: \"%s\" read %.2f s after the ACK\n",
              kResenderEnd.c_str(),
              std::chrono::duration<double>(Clock::now() - acked).count());
  EXPECT_NE(s.server().output().find("Connexion établie\n"), std::string::npos);
  EXPECT_FALSE(s.server().finished());
  s.server().stop(SIGINT, 5s);
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

#ifdef E2E_VALGRIND

// The leak summary's number of bytes for one kind, or -1 when the report has
// no such line ("All heap blocks were freed" has none: 0).
long leaked(const std::string& report, const std::string& kind) {
  const std::string label = kind + ": ";
  size_t pos = report.find(label);
  if (pos != std::string::npos) {
    std::string digits;  // valgrind groups thousands with commas
    for (pos += label.size(); pos < report.size(); ++pos) {
      char c = report[pos];
      if (c >= '0' && c <= '9') {
        digits += c;
      } else if (c != ',') {
        break;
      }
    }
    return std::strtol(digits.c_str(), nullptr, 10);
  }
  return report.find("All heap blocks were freed") != std::string::npos ? 0
                                                                        : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Memory, NoBlockIsLostByEitherProgramAtLevel4) {
  Session s(kV4Loss20);
  auto valgrind = [&](const std::string& role) {
    return std::vector<std::string>{
        E2E_VALGRIND,
        "--leak-check=full",
        "--errors-for-leak-kinds=definite,indirect",
        "--show-leak-kinds=all",
        "--num-callers=30",
        "--error-exitcode=99",
        "--suppressions=" E2E_VALGRIND_SUPPRESSIONS,
        "--log-file=" + s.log_path(role + ".valgrind.log")};
  };
  s.start_server(valgrind("server"));
  ASSERT_TRUE(s.wait_until_bound(60s)) << s.server().output();
  s.start_client(lines({"sous", "valgrind", "niveau", "quatre"}),
                 valgrind("client"));
  // The server has no way out but a signal; valgrind still writes its whole
  // report before it lets the signal end the process.
  s.finish(120s, 60s);
  for (const std::string role : {"server", "client"}) {
    std::string report = read_file(s.log_path(role + ".valgrind.log"));
    ASSERT_NE(report.find("ERROR SUMMARY: "), std::string::npos)
        << role << ": no complete valgrind report";
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos)
        << report;
    EXPECT_EQ(leaked(report, "definitely lost"), 0) << report;
    EXPECT_EQ(leaked(report, "indirectly lost"), 0) << report;
    std::printf(
        "figures: %s under valgrind: definitely lost %ld, indirectly lost "
        "%ld, possibly lost %ld, still reachable %ld, suppressed %ld bytes\n",
        role.c_str(), leaked(report, "definitely lost"),
        leaked(report, "indirectly lost"), leaked(report, "possibly lost"),
        leaked(report, "still reachable"), leaked(report, "suppressed"));
  }
}

#endif

}  // namespace
