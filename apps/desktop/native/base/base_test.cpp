// Tests of the base library: time texts, UTF-8 helpers, the JSON writers, ids and async primitives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/runtime.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace quarrin {
namespace {

// Fractions come out in groups of three digits, as few groups as keep every nanosecond:
// 120,000,000 ns gives ".120" and not ".12", 123,400,000 ns needs six digits, ".123400", and 1 ns
// needs all nine.
TEST(Time, both_forms_use_the_fewest_fraction_digits_that_lose_nothing) {
  struct Case {
    UtcDateTime time;
    const char* z;
    const char* offset;
  };
  const std::int64_t t = 1767323045;  // 2026-01-02T03:04:05Z
  const Case cases[] = {
      {{t, 0}, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00"},
      {{t, 120'000'000}, "2026-01-02T03:04:05.120Z", "2026-01-02T03:04:05.120+00:00"},
      {{t, 123'400'000}, "2026-01-02T03:04:05.123400Z", "2026-01-02T03:04:05.123400+00:00"},
      {{t, 1}, "2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05.000000001+00:00"},
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00"},
      {{t - 5 + 59, 1'500'000'000}, "2026-01-02T03:04:60.500Z", "2026-01-02T03:04:60.500+00:00"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00+00:00"},
      {{-62167219200 - 86400, 0}, "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00+00:00"},
  };
  // Each case is checked in both forms; they differ only in the ending, "Z" against "+00:00".
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_z(c.time), c.z);
    EXPECT_EQ(format_rfc3339_offset(c.time), c.offset);
  }
}

TEST(Time, parse_converts_offsets_to_utc_and_refuses_malformed_text) {
  // The offset is taken away to reach UTC: 11:04:05 at +08:00 is 03:04:05Z, and the fraction ".5"
  // comes back written as ".500".
  auto eight_east = parse_rfc3339("2026-01-02T11:04:05.5+08:00");
  ASSERT_TRUE(eight_east);
  EXPECT_EQ(format_rfc3339_z(*eight_east), "2026-01-02T03:04:05.500Z");
  auto round = parse_rfc3339("2026-01-02T03:04:05.000000001Z");
  ASSERT_TRUE(round);
  EXPECT_EQ(format_rfc3339_z(*round), "2026-01-02T03:04:05.000000001Z");
  // These are refused: empty text, a date with no time, month 13, the 30th of February, no zone, a
  // dot with no digits, text after the zone, and a one-digit offset hour.
  for (const char* bad : {"", "2026-01-02", "2026-13-02T03:04:05Z", "2026-02-30T03:04:05Z",
                          "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zx",
                          "2026-01-02T03:04:05+8:00"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Utf8, validation_lossy_decoding_and_boundary_cuts) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xE4\xB8\xAD\xF0\x9F\x98\x80"));
  for (std::string_view bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    // The same behind and before runs of ASCII that are read several bytes at a time, at every
    // offset of the run.
    for (std::size_t before = 0; before < 18; ++before) {
      // The ASCII padding always totals 17 bytes, so only the position of the ill-formed bytes
      // changes from one round to the next.
      std::string text = std::string(before, 'a') + std::string(bad) + std::string(17 - before, 'b');
      EXPECT_FALSE(is_valid_utf8(text)) << before;
      std::string good = std::string(before, 'a') + "\xE4\xB8\xAD" + std::string(17 - before, 'b');
      EXPECT_TRUE(is_valid_utf8(good)) << before;
    }
  }
  // Each ill-formed run becomes one replacement character, so the cut-off two-byte tail at the end
  // gives one, not two.
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b\xE4\xB8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  std::string text = "ab\xE4\xB8\xAD";  // "ab" + one three-byte character
  // The character takes bytes 2 to 4, so a cut at 4 would split it and falls back to 2; a cut at 5
  // is the full length and keeps everything.
  EXPECT_EQ(cut_at_char_boundary(text, 4), "ab");
  EXPECT_EQ(cut_at_char_boundary(text, 5), text);
  EXPECT_EQ(cut_at_char_boundary(text, 0), "");
}

TEST(JsonWriter, records_keep_declared_order_and_free_values_sort_keys) {
  std::string out;
  Json payload = Json::parse(R"({"b":1,"a":{"d":[1.5,null,true],"c":"\u4e2d"}})");
  // Record fields keep the order they were written in, while the keys of the free value come out
  // sorted (b before a in the input, a before b in the output).
  ObjectWriter(out)
      .text("z", "quote\" back\\ nl\n tab\t \x01 del\x7F /")
      .optional_text("none", std::nullopt)
      .boolean("flag", false)
      .unsigned_int("big", 18446744073709551615ull)
      .signed_int("neg", -5)
      .text_list("empty", {})
      .text_list("args", {"x", "y"})
      .free_value("payload", payload)
      .finish();
  EXPECT_EQ(out,
            "{\"z\":\"quote\\\" back\\\\ nl\\n tab\\t \\u0001 del\x7F /\",\"none\":null,"
            "\"flag\":false,\"big\":18446744073709551615,\"neg\":-5,\"empty\":[],"
            "\"args\":[\"x\",\"y\"],\"payload\":{\"a\":{\"c\":\"\xE4\xB8\xAD\",\"d\":[1.5,null,true]},"
            "\"b\":1}}");
  EXPECT_EQ(to_json_text(Json("bad \xFF")), "\"bad \xEF\xBF\xBD\"");
}

// Strings come out exactly as the library's own compact dump writes them (with invalid UTF-8
// replaced), through the record writer and through free values alike: every control byte (the
// raw ESC of coloured shell output among them), DEL, U+2028/U+2029, escapes next to each other
// and at both ends of a text, and ill-formed UTF-8 of every kind.
TEST(JsonWriter, strings_are_written_as_the_library_dumps_them) {
  // Every ASCII byte in one text, then each control byte alone and inside longer text, so that
  // escapes at each position are compared.
  std::string every_ascii_byte;
  for (int c = 0; c < 0x80; ++c) every_ascii_byte += static_cast<char>(c);
  std::vector<std::string> cases = {
      "", "plain", every_ascii_byte, "\"\"", "\n\n\\", "\x1F" "middle" "\x1F",
      "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-\"old\"\n+\tnew \xE4\xB8\xAD\r\n",
      "\x1B[31mred\x1B[0m", "\x7F", "\xE2\x80\xA8 and \xE2\x80\xA9", "long run of plain text before \x01",
      "bad \xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "cut \xE4\xB8", "\x80 lone", "\xE4\xB8\x1B",
  };
  for (int c = 0; c < 0x20; ++c) {
    cases.push_back(std::string(1, static_cast<char>(c)));
    cases.push_back("eight bytes " + std::string(1, static_cast<char>(c)) + " and more after it");
  }
  for (const auto& text : cases) {
    const Json value{{"k", text}};
    // The reference is the compact dump: no indent, non-ASCII left as UTF-8, and invalid UTF-8
    // replaced rather than thrown on.
    const std::string library = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string record;
    ObjectWriter(record).text("k", text).finish();
    EXPECT_EQ(record, library) << testing::PrintToString(text);
    EXPECT_EQ(to_json_text(value), library) << testing::PrintToString(text);
    std::string alone;
    append_json_string(alone, text);
    // append_json_string writes a bare string, so it is compared with the dump of the string
    // alone, not with the object around it.
    EXPECT_EQ(alone, Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)) << testing::PrintToString(text);
  }
}

// Free values come out as the library's own compact dump writes them, every kind of value.
TEST(JsonWriter, free_values_are_written_as_the_library_dumps_them) {
  // The numbers cover the largest unsigned and smallest signed 64-bit integers, negative zero, a
  // huge exponent and a fraction that is not exact in binary; the containers include empty ones.
  const Json nested = Json::parse(R"({"z":[1,-2,18446744073709551615,-9223372036854775808,1.5,1e300,-0.0,0.1],
      "a":{"empty":{},"list":[],"null":null,"t":true,"f":false},"\u4e2d":"\u0001\"\\\n\t\u007f x"})");
  const Json cases[] = {
      nested,
      Json("plain"),
      Json("bad \xFF in a text \xE4\xB8"),
      Json{{"key \xC0\xAF bad", "value"}, {"ok", Json::array({"\xED\xA0\x80", 3})}},
      Json::binary({1, 2, 3}),
      Json(2.5e-7),
      Json(Json::value_t::discarded),
      Json::array(),
      Json::object(),
  };
  for (const auto& value : cases) {
    const std::string library = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(to_json_text(value), library);
    // Appending must keep what the buffer already holds and only add the dump after it.
    std::string appended = "prefix";
    append_json_text(appended, value);
    EXPECT_EQ(appended, "prefix" + library);
  }
}

// The text is 36 characters. Index 14 holds the version digit '4' and index 19 the variant digit,
// one of 8, 9, a or b; two calls must differ.
TEST(Ids, uuid_v4_form_and_sha256) {
  std::string id = new_uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(new_uuid_v4(), id);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Errors, wrap_keeps_the_cause_and_os_errors_read_like_the_system) {
  Error inner{"disk full", nullptr};
  Error outer = inner.wrap("failed to save");
  EXPECT_EQ(outer.message, "failed to save");
  ASSERT_TRUE(outer.cause);
  EXPECT_EQ(outer.cause->message, "disk full");
  // The message for error 2 is the system's own text, followed by the code in parentheses.
  EXPECT_EQ(os_error(2).message, "No such file or directory (os error 2)");
}

TEST(Async, channel_delivers_in_order_wakes_and_closes_with_the_last_sender) {
  auto [tx, rx] = make_unbounded_channel<int>();
  int woken = 0;
  rx.set_waker([&] { ++woken; });
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  // Only one wake for two sends: wake() takes the waker and clears it, so the second send finds
  // none.
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_FALSE(rx.is_closed());
  { auto dropped = std::move(tx); }
  // Moving tx into the block and letting it go drops the last sender; with the queue already
  // drained, the channel now counts as closed.
  EXPECT_TRUE(rx.is_closed());
}

TEST(Async, oneshot_sends_once_and_a_dropped_receiver_refuses) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(3));
  // The second send fails on used_ alone. The first send has already reset the inner sender, which
  // is what makes is_closed true once the value is taken.
  EXPECT_FALSE(tx.send(4));
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_TRUE(rx.is_closed());
  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(rx2); }
  // Dropping the receiver marks it gone, so the send is refused and the value dropped.
  EXPECT_FALSE(tx2.send(1));
}

TEST(Async, cancellation_runs_callbacks_once_and_wakes_waiters) {
  CancellationToken token;
  int calls = 0;
  token.subscribe([&] { ++calls; });
  auto removed = token.subscribe([&] { calls += 100; });
  // The removed callback must never run, which would add 100.
  token.unsubscribe(removed);
  // The copy shares the token's state, so cancelling it on another thread wakes the wait below.
  std::thread canceller([copy = token]() mutable { copy.cancel(); });
  EXPECT_TRUE(token.wait_for(std::chrono::seconds(5)));
  canceller.join();
  // A second cancel returns early, so the first callback still counts once.
  token.cancel();
  EXPECT_EQ(calls, 1);
  token.subscribe([&] { calls += 10; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 11);
}

// Waits (up to 20 s) until `flag` is set; true when it was.
bool wait_until_set(const std::atomic<bool>& flag) {
  // Polls every millisecond until the flag is set or 20 seconds pass.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

// Exit code 2 means the work never started, 1 means shutdown gave the wrong answer, and 0 means it
// was right.
TEST(Runtime, shutdown_joins_the_workers_or_says_that_one_still_runs) {
  // In a child process each: the runtime is process-wide and cannot start again. The shutdown
  // comes once the work has started (work not yet started is dropped).
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        runtime::spawn_blocking([&] {
          started = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          finished = true;
        });
        if (!wait_until_set(started)) std::_Exit(2);
        bool joined = runtime::shutdown(std::chrono::seconds(5));
        std::_Exit(joined && finished ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The work sleeps 30 s, so a 200 ms shutdown cannot join it and must return false, which this
  // child turns into exit code 0.
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        runtime::spawn_blocking([&] {
          started = true;
          std::this_thread::sleep_for(std::chrono::seconds(30));
        });
        if (!wait_until_set(started)) std::_Exit(2);
        std::_Exit(runtime::shutdown(std::chrono::milliseconds(200)) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarrin
