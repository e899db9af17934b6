// `velarion record`'s split option and what asks it for markers (SIGUSR1, Enter).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "cli/marker_input.hpp"
#include "cli/split_option.hpp"

namespace velarion::cli {
namespace {

using Kind = io::SplitEvery::Kind;

// One accepted split text and what it must parse to: the kind, and an amount that is milliseconds
// for durations and bytes for sizes.
struct SplitCase {
  const char* text;
  Kind kind;
  std::uint64_t amount;
};

TEST(SplitOption, DurationsAndDecimalAndBinarySizes) {
  // A bare number is seconds ("2.5" gives 2 500 ms). Colon forms are minutes:seconds or
  // hours:minutes:seconds ("15:00" gives 900 000 ms). Decimal units multiply by powers of 1000 and
  // ignore case ("500mb"), binary units by powers of 1024 ("500MiB" is 500·2^20). A space may
  // stand between number and unit ("1.5 GB").
  const SplitCase cases[] = {
      {"10", Kind::Milliseconds, 10'000},     {"2.5", Kind::Milliseconds, 2'500},
      {"15:00", Kind::Milliseconds, 900'000}, {"1:00:00", Kind::Milliseconds, 3'600'000},
      {"500MB", Kind::Bytes, 500'000'000},    {"500mb", Kind::Bytes, 500'000'000},
      {"500MiB", Kind::Bytes, 500ULL << 20},  {"2GiB", Kind::Bytes, 2ULL << 30},
      {"2GB", Kind::Bytes, 2'000'000'000},    {"1.5 GB", Kind::Bytes, 1'500'000'000},
      {"1TiB", Kind::Bytes, 1ULL << 40},      {"1000kB", Kind::Bytes, 1'000'000},
  };
  for (const SplitCase& c : cases) {
    const auto parsed = parse_split(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->kind, c.kind) << c.text;
    EXPECT_EQ(parsed->amount, c.amount) << c.text;
  }
}

TEST(SplitOption, RefusesWhatIsNoSplitAndSaysWhatIs) {
  // Refused are empty and zero texts, a split under one second ("0.5"), signs, unknown units, a
  // lone "M", several points, a unit without a number, a rate, sizes under 1000 kB ("999kB" but
  // not "1000kB"), a number starting at its point, and exponents. Each refusal's message must
  // contain "is no split".
  for (const char* text : {"", "0", "0.5", "-10", "10x", "500 M", "1.2.3GB", "GB", "500KB/s",
                           "999kB", ".5GB", "1e9"}) {
    const auto parsed = parse_split(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_NE(parsed.error().find("is no split"), std::string::npos) << text;
    }
  }
}

// A split is described in the largest unit that holds it whole, in the system it was given in: 900
// 000 ms is "15 min", and 500 000 000 bytes stays "500 MB" instead of a fractional MiB.
TEST(SplitOption, DescribesASplitAsItWasMeant) {
  EXPECT_EQ(describe_split({Kind::Milliseconds, 10'000}), "10 s");
  EXPECT_EQ(describe_split({Kind::Milliseconds, 900'000}), "15 min");
  EXPECT_EQ(describe_split({Kind::Milliseconds, 3'600'000}), "1 h");
  EXPECT_EQ(describe_split({Kind::Bytes, 2ULL << 30}), "2 GiB");
  EXPECT_EQ(describe_split({Kind::Bytes, 500'000'000}), "500 MB");
}

TEST(MarkerInput, EachSignalIsOneRequestAtItsArrival) {
  // /dev/null as input ends at once, so only signals can ask for markers here.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  MarkerInput input(null_fd);
  EXPECT_FALSE(input.watching_input());  // nobody presses Enter in /dev/null
  const auto before = MarkerInput::Clock::now();
  // raise delivers the signal to the calling thread before it returns, so each request's time must
  // fall between the two clock readings.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  const auto after = MarkerInput::Clock::now();
  const auto requests = input.take_requests();
  // Two signals give two requests, not one merged request.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto at : requests) {
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
  }
  // take_requests drains what it returns, so a second call finds nothing.
  EXPECT_TRUE(input.take_requests().empty());
  ::close(null_fd);
}

// On a pipe, each newline is one request. The trailing "half" has no newline and so makes none.
TEST(MarkerInput, EveryLineOnAPipeIsARequestAndItsEndIsNoBlock) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  MarkerInput input(fds[0]);
  EXPECT_TRUE(input.watching_input());
  EXPECT_TRUE(input.take_requests().empty());  // nothing typed: no wait, no request
  ASSERT_EQ(::write(fds[1], "\n\nhalf", 6), 6);
  // The two-second wait returns as soon as input arrives, so it is not a fixed delay.
  input.wait(std::chrono::milliseconds(2'000));  // returns as soon as the lines are there
  EXPECT_EQ(input.take_requests().size(), 2u);
  ::close(fds[1]);
  // With the write end closed, the wait returns on end of input. End of input is no request, and
  // the input is no longer watched.
  input.wait(std::chrono::milliseconds(2'000));
  EXPECT_TRUE(input.take_requests().empty());
  EXPECT_FALSE(input.watching_input());
  ::close(fds[0]);
}

}  // namespace
}  // namespace velarion::cli
