#pragma once

// The frames of the spool reader, and both of their ends: the reader's side, which reads the
// copy with SQLite and writes frames (in a forked child, or in the suite started again in its
// reader mode), and the suite's side, which takes them as untrusted bytes under the read's
// bounds. Shared by the spool reader's platform files; nothing outside them includes it.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report.hpp"
#include "spool_reader.hpp"
#include "text.hpp"

namespace suite::spool_frames {

// ---------------------------------------------------------------------------------------------
// What the reader sends the suite through its pipe: one frame per row, then one that ends the
// read. A frame is its kind (one byte) and the length of what follows (eight bytes, in this
// machine's order: both ends are this program), then that many bytes.

enum class Frame : char {
    text = 'T',       // a body: the row's value, text
    other = 'O',      // a row whose value is not text; nothing follows
    done = 'D',       // the last row was read
    refused = 'R',    // `messages` is not an ordinary table: why
    failed = 'F',     // SQLite could not read the copy: its message
    no_memory = 'M',  // SQLite ran out of the memory it may use
    too_big = 'B',    // a value longer than the length limit
    row = 'S',        // for the notes: one row of the table, "<delivery>\t<type>\t<id>"
    row_count = 'C',  // for the notes: how many rows the table holds, in decimal
};

/// How many rows of the table the notes describe, and how much of each body they quote.
constexpr int k_rows_described = 20;
constexpr std::size_t k_described_body_start = 120;

constexpr std::size_t k_frame_header_bytes = 9;
/// The longest message (a refusal, an error of SQLite's) the suite takes from its reader.
constexpr std::size_t k_longest_message = 4096;
/// How much of the frames each end buffers: a read or a write per 64 KiB of small rows, rather
/// than one per row.
constexpr std::size_t k_pipe_buffer_bytes = std::size_t{64} << 10;

// ---------------------------------------------------------------------------------------------
// The reader's side. It runs in the forked child, or in the suite started again in its reader
// mode, and touches nothing but the copy and where its frames go.

/// Where the reader's frames go: a pipe, or its standard output. Gives whether all of `bytes`
/// went.
using FrameSink = std::function<bool(std::string_view bytes)>;

/// The frames the reader writes, gathered into writes of k_pipe_buffer_bytes. Once a write
/// fails (the suite stopped reading), every later one does nothing: the reader then just ends.
class FrameWriter {
  public:
    explicit FrameWriter(FrameSink sink) : m_sink(std::move(sink)) {
        m_buffer.reserve(k_pipe_buffer_bytes);
    }

    void send(Frame kind, std::string_view payload = {}) {
        std::array<char, k_frame_header_bytes> header{};
        header[0] = static_cast<char>(kind);
        const std::uint64_t length = payload.size();
        std::memcpy(header.data() + 1, &length, sizeof length);
        append({header.data(), header.size()});
        append(payload);
    }

    /// Writes what is buffered; the reader calls it before it ends.
    void flush() {
        write_all(m_buffer);
        m_buffer.clear();
    }

  private:
    void append(std::string_view bytes) {
        if (m_buffer.size() + bytes.size() > k_pipe_buffer_bytes) {
            flush();
        }
        if (bytes.size() >= k_pipe_buffer_bytes) {
            write_all(bytes);  // a large body goes out as it is, not through the buffer
        } else {
            m_buffer.append(bytes);
        }
    }

    void write_all(std::string_view bytes) {
        // Once a write failed (the suite stopped listening), the rest is dropped.
        m_working = m_working && m_sink(bytes);
    }

    FrameSink m_sink;
    std::string m_buffer;
    bool m_working = true;
};

/// The reader: opens the copy, checks `messages`, runs `query` and sends its rows. Its bounds of
/// time and memory are the suite's to keep: the suite kills it at the deadline, and SQLite's hard
/// heap limit fails any allocation past the budget, inside one call of a function too.
void run_reader(FrameWriter& out, const std::filesystem::path& database, const std::string& query);

/// One row that the reader described, from its frame: "<delivery>\t<type>\t<id>".
SpoolRow parse_row(std::string_view payload);

// ---------------------------------------------------------------------------------------------
// The suite's side: it takes the frames under the read's bounds and kills the reader when a
// bound is reached or the read has ended.

/// What a FrameReader asks for when its buffer is empty: the next bytes of the reader's output
/// into `buffer` (at most `size`, and `got` says how many), waiting no later than the source's
/// own deadline. `all` with at least one byte, else `end` (the output ended), `late` (the
/// deadline passed) or `broken` (reading it failed).
enum class Got { all, end, late, broken };
using FrameSource = std::function<Got(char* buffer, std::size_t size, std::size_t& got)>;

/// The reader's frames as the suite reads them, each read waiting at most until the deadline.
class FrameReader {
  public:
    using Got = spool_frames::Got;

    /// The frames of a reader that is still running, as `source` gives its output.
    explicit FrameReader(FrameSource source) : m_source(std::move(source)) {
        m_buffer.resize(k_pipe_buffer_bytes);
    }

    /// The frames of a reader's whole output, read once it has ended: whatever it wrote, cut at
    /// any byte, ends as `end` or `broken`, never past `output`.
    explicit FrameReader(std::string output)
        : m_buffer(std::move(output)), m_end(m_buffer.size()), m_all_given(true) {}

    /// Fills `bytes` whole. `end` when the output ends before the first byte, `broken` when it
    /// ends later or fails.
    Got read(char* bytes, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            if (m_start == m_end) {
                const Got got = refill();
                if (got != Got::all) {
                    return got == Got::end && done > 0 ? Got::broken : got;
                }
            }
            const std::size_t take = std::min(size - done, m_end - m_start);
            std::memcpy(bytes + done, m_buffer.data() + m_start, take);
            m_start += take;
            done += take;
        }
        return Got::all;
    }

  private:
    Got refill() {
        if (m_all_given) {
            return Got::end;
        }
        std::size_t got = 0;
        const Got result = m_source(m_buffer.data(), m_buffer.size(), got);
        if (result == Got::all) {
            m_start = 0;
            m_end = got;
        }
        return result;
    }

    FrameSource m_source;
    std::string m_buffer;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
    /// Set for a whole output in memory: nothing more comes once m_buffer is taken.
    bool m_all_given = false;
};

/// "the query ran past its 2 s budget".
std::string past_time_budget();

/// How the frames ended: with the reader's last frame, at a bound of the suite's, or early.
enum class Ending { finished, cut, broken };

/// Takes the reader's frames into a SpoolRead up to the read's bounds, one frame at a time.
class FrameTaker {
  public:
    FrameTaker(FrameReader& in, SpoolRead& read) : m_in(in), m_read(read) {}

    /// Takes frames until the reader's last, a bound of the suite's, or an early end.
    Ending take_all() {
        for (;;) {
            std::array<char, k_frame_header_bytes> header{};
            if (const auto got = m_in.read(header.data(), header.size());
                got != FrameReader::Got::all) {
                return cut_by_time_or_broken(got);
            }
            const auto kind = static_cast<Frame>(header[0]);
            std::uint64_t length = 0;
            std::memcpy(&length, header.data() + 1, sizeof length);
            if (const std::optional<Ending> ending = take(kind, length)) {
                return *ending;
            }
        }
    }

  private:
    /// Takes one frame of `kind` whose payload is `length` bytes; none while more are to come.
    std::optional<Ending> take(Frame kind, std::uint64_t length) {
        switch (kind) {
            case Frame::text:
            case Frame::other:
                return take_body(kind, length);
            case Frame::done:
                return Ending::finished;
            case Frame::row:
            case Frame::row_count:
                return take_row(kind, length);
            case Frame::no_memory:
                m_read.cut = fmt::format("the query used more than the {} MiB of memory it may use",
                                         k_spool_heap_budget >> 20);
                return Ending::finished;
            case Frame::too_big:
                m_read.cut =
                    fmt::format("a body is longer than the {} MiB the suite reads of one value",
                                k_spool_body_bytes_limit >> 20);
                return Ending::finished;
            case Frame::refused:
            case Frame::failed:
                return take_message(kind, length);
        }
        return Ending::broken;  // a frame of no kind the reader sends
    }

    /// A row's body: kept when it is text and valid UTF-8, within the bounds of rows and bytes.
    std::optional<Ending> take_body(Frame kind, std::uint64_t length) {
        if (m_rows == k_spool_row_limit) {
            m_read.cut =
                fmt::format("it holds more than the {} rows the suite reads", k_spool_row_limit);
            return Ending::cut;
        }
        ++m_rows;
        if (kind == Frame::other) {
            note_pending(SpoolRow::Body{});
            return std::nullopt;
        }
        if (length > k_spool_body_bytes_limit - m_kept_bytes) {
            m_read.cut = fmt::format("its bodies pass the {} MiB the suite keeps",
                                     k_spool_body_bytes_limit >> 20);
            return Ending::cut;
        }
        std::string body;
        if (const auto got = read_payload(length, body); got != FrameReader::Got::all) {
            return cut_by_time_or_broken(got);
        }
        if (!support::is_valid_utf8(body)) {
            note_pending(SpoolRow::Body{std::nullopt, true});
            return std::nullopt;
        }
        note_pending(SpoolRow::Body{m_read.bodies.size(), false});
        m_kept_bytes += body.size();
        m_read.bodies.push_back(std::move(body));
        return std::nullopt;
    }

    /// A row the reader described, or the count of all rows.
    std::optional<Ending> take_row(Frame kind, std::uint64_t length) {
        if (length > k_longest_message ||
            (kind == Frame::row && m_read.rows.size() > k_rows_described)) {
            return Ending::broken;
        }
        std::string payload;
        if (const auto got = read_payload(length, payload); got != FrameReader::Got::all) {
            return cut_by_time_or_broken(got);
        }
        if (kind == Frame::row_count) {
            m_read.row_count = std::strtoull(payload.c_str(), nullptr, 10);
            return std::nullopt;
        }
        SpoolRow row = parse_row(payload);
        // Pending rows are described in the order their bodies came.
        if (row.delivery == "pending" && m_next_pending < m_pending_bodies.size()) {
            row.body = m_pending_bodies[m_next_pending++];
        }
        m_read.rows.push_back(std::move(row));
        return std::nullopt;
    }

    /// Why the reader refused the spool or failed: its last frame.
    Ending take_message(Frame kind, std::uint64_t length) {
        if (length > k_longest_message) {
            return Ending::broken;
        }
        std::string message;
        if (const auto got = read_payload(length, message); got != FrameReader::Got::all) {
            return cut_by_time_or_broken(got);
        }
        // Either may quote the spool's own names: a column's, an index's in SQLite's message.
        if (kind == Frame::refused) {
            m_read.refusal = support::terminal_safe(message);
        } else {
            m_read.notes.push_back(fmt::format("the suite could not read the spool: {}",
                                               support::terminal_safe(message)));
        }
        return Ending::finished;
    }

    /// What became of a pending row, kept for the first rows the reader describes.
    void note_pending(SpoolRow::Body body) {
        if (m_pending_bodies.size() <= static_cast<std::size_t>(k_rows_described)) {
            m_pending_bodies.push_back(body);
        }
    }

    /// A frame's payload of `length` bytes, which the caller has bounded.
    FrameReader::Got read_payload(std::uint64_t length, std::string& payload) {
        payload.assign(static_cast<std::size_t>(length), '\0');
        return m_in.read(payload.data(), payload.size());
    }

    Ending cut_by_time_or_broken(FrameReader::Got got) {
        if (got == FrameReader::Got::late) {
            m_read.cut = past_time_budget();
            return Ending::cut;
        }
        return Ending::broken;
    }

    FrameReader& m_in;
    SpoolRead& m_read;
    std::size_t m_rows = 0;
    /// What became of the first pending rows, for the rows the reader describes after them.
    std::vector<SpoolRow::Body> m_pending_bodies;
    std::size_t m_next_pending = 0;
    std::size_t m_kept_bytes = 0;
};

/// How a reader that ended early ended, for the note that says so.
std::string how_it_ended(std::optional<int> exit_code, std::optional<int> term_signal);

/// The most a reader in reader mode may write that the read's bounds can still need: every body
/// up to the bytes kept, a header for each row up to the row limit, and the rows described with
/// the count and the last frame. What comes past it can only be past a bound already.
constexpr std::size_t k_reader_output_cap =
    k_spool_body_bytes_limit + (k_spool_row_limit + 1) * k_frame_header_bytes +
    (k_rows_described + 4) * (k_frame_header_bytes + k_longest_message);

}  // namespace suite::spool_frames
