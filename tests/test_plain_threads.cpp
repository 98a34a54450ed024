// Plain text read ahead on a second thread gives what one thread gives: the
// same dump, or the same first error (message, offset, row and column), with
// the error anywhere in the raster, on either side of a buffer's edge, or
// where a read fails or the file changes; and what is read past the raster
// goes back to the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imagelib/pnm/pnm_input.h"
#include "imagelib/pnm/pnm_read_ahead.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_settings.h"
#include "support.h"

namespace {

pm_settings with_threads(unsigned threads) {
    pm_settings settings = pm_settings_in_force();
    settings.max_threads = threads;
    settings.min_bytes_each = 1;  // two threads even for a small file
    return settings;
}

// A plain image of random samples whose text spans many input buffers.
std::string plain_image(char kind, int w, int h, unsigned maxval, std::mt19937& rng) {
    std::string text = std::string("P") + kind + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    if (kind != '1') text += std::to_string(maxval) + "\n";
    const std::size_t samples = static_cast<std::size_t>(w) * h * (kind == '3' ? 3 : 1);
    std::size_t line = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        const std::string token = std::to_string(rng() % (maxval + 1));
        text += token;
        line += token.size() + 1;
        text += line >= 70 || rng() % 50 == 0 ? '\n' : ' ';
        if (line >= 70) line = 0;
    }
    return text;
}

struct damage {
    const char* what;
    bool fails;  // whatever the offset
    void (*apply)(std::string& text, std::size_t at, pm_fault_file& file);
};

const damage damages[] = {
    {"nothing", false, [](std::string&, std::size_t, pm_fault_file&) {}},
    {"a letter", true, [](std::string& text, std::size_t at, pm_fault_file&) { text[at] = 'x'; }},
    {"a large number", true,
     [](std::string& text, std::size_t at, pm_fault_file&) { text.replace(at, 1, "99999999999"); }},
    {"the file's end", true,
     [](std::string& text, std::size_t at, pm_fault_file&) {
         // Before the number there, which would end the raster complete if it were the last.
         text.resize(at);
         while (!text.empty() && text.back() >= '0' && text.back() <= '9') text.pop_back();
     }},
    {"a read error", true,
     [](std::string&, std::size_t at, pm_fault_file& file) {
         file.faults.push_back({pm_fault_reading, at, {}, EIO, false});
     }},
    {"a change while it is read", true,
     [](std::string&, std::size_t at, pm_fault_file& file) {
         file.faults.push_back({pm_fault_reading, at,
                                [at](std::vector<std::uint8_t>& bytes) { bytes[at] = static_cast<std::uint8_t>('#'); },
                                0, false});
     }},
};

// Where a damage goes: in the first buffer, on either side of the edges
// between buffers (the first read ahead, the ring's first reuse), halfway,
// and in the last sample.
std::vector<std::size_t> places(std::size_t header, std::size_t size) {
    const std::size_t buffer = pnm_input_buffer_size, ring = pnm_read_ahead_buffers * buffer;
    std::vector<std::size_t> at = {header + 3, buffer - 1, buffer,   buffer + 1, ring - 1,
                                   ring,       ring + 1,   size / 2, size - 2};
    for (std::size_t& a : at) a = std::min(a, size - 2);
    return at;
}

TEST(PlainThreads, DamageInEitherHalfOrAtABufferEdgeGivesWhatOneThreadGives) {
    std::mt19937 rng(26);
    struct image_case {
        char kind;
        int w, h;
        unsigned maxval;
    };
    const image_case images[] = {
        {'1', 700, 500, 1}, {'2', 500, 300, 255}, {'3', 300, 250, 255}, {'2', 300, 250, 65535}};
    for (const image_case& image : images) {
        const std::string text = plain_image(image.kind, image.w, image.h, image.maxval, rng);
        const std::size_t header = text.find('\n', text.find('\n') + 1) + 1;
        for (const std::size_t at : places(header, text.size())) {
            for (const damage& d : damages) {
                run_result runs[2];
                for (unsigned threads : {1u, 2u}) {
                    std::string damaged = text;
                    pm_fault_file file;
                    d.apply(damaged, at, file);
                    const pm_settings_scope scope(with_threads(threads));
                    runs[threads - 1] = run_inprocess({}, damaged, feed::file, true, &file);
                }
                const std::string what = std::string("P") + image.kind + " maxval " + std::to_string(image.maxval) +
                                         ", " + d.what + " at " + std::to_string(at);
                EXPECT_EQ(runs[0].status, d.fails ? 1 : 0) << what << ": " << runs[0].err;
                EXPECT_EQ(runs[1].status, runs[0].status) << what;
                EXPECT_EQ(runs[1].err, runs[0].err) << what;
                EXPECT_TRUE(runs[1].out == runs[0].out) << what;
            }
        }
    }
}

// After the raster: a second image, or a read that fails, among the bytes a
// thread reading ahead has read.
TEST(PlainThreads, WhatFollowsTheRasterIsMetAsOneThreadMeetsIt) {
    std::mt19937 rng(7);
    const std::string first = plain_image('2', 400, 300, 255, rng);
    const std::string second = plain_image('1', 8, 2, 1, rng);
    const std::size_t beyond = first.size() + 2 * pnm_input_buffer_size;
    struct follow_case {
        const char* what;
        std::string bytes;
        std::uint64_t error_at;  // a read fails there, when not 0
    };
    const follow_case cases[] = {
        {"a second image", first + "\n" + second, 0},
        {"a second image just past a buffer's edge",
         first + std::string(pnm_input_buffer_size - first.size() % pnm_input_buffer_size, '\n') + second, 0},
        {"a read error right after the raster", first + std::string(3 * pnm_input_buffer_size, ' '), first.size()},
        {"a read error two buffers on", first + std::string(3 * pnm_input_buffer_size, '\n') + second, beyond},
    };
    for (const follow_case& c : cases) {
        run_result runs[2];
        for (unsigned threads : {1u, 2u}) {
            pm_fault_file file;
            if (c.error_at != 0) file.faults.push_back({pm_fault_reading, c.error_at, {}, EIO, false});
            const pm_settings_scope scope(with_threads(threads));
            runs[threads - 1] = run_inprocess({}, c.bytes, feed::file, true, &file);
        }
        EXPECT_EQ(runs[1].status, runs[0].status) << c.what;
        EXPECT_EQ(runs[1].err, runs[0].err) << c.what;
        EXPECT_TRUE(runs[1].out == runs[0].out) << c.what;
    }
}

// The ring on one thread: read ahead to the input's end first, or not at
// all (as where no thread starts), the parser gets the same buffers at the
// same offsets; stopped early, the input keeps every byte read past the
// parser and meets what the next read met.
TEST(PlainThreads, TheRingHandsOutAndHandsBackEveryByteInOrder) {
    // Three buffers, the last one short, and the end: all fit the ring.
    std::string bytes;
    for (std::size_t i = 0; bytes.size() < 2 * pnm_input_buffer_size + 100; ++i) bytes += std::to_string(i) + ' ';
    auto open = [&bytes] {
        return pm_openr_input(pm_input_memory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                              pm_input_kind::regular_file),
                              "img");
    };
    for (const bool ahead_first : {false, true}) {
        const pm_settings_scope scope(with_threads(2));
        pm_file file = open();
        pnm_input in = pnm_input_open(file);
        ASSERT_TRUE(pnm_refill(in));
        ASSERT_TRUE(pnm_read_ahead_pays(in));
        std::string seen;
        {
            pnm_read_ahead ahead(in);
            ASSERT_TRUE(ahead.ready());
            if (ahead_first) ahead.read_on();  // reads up to the end, which it meets in the ring
            for (;;) {
                ASSERT_EQ(in.buffer_offset + in.pos, seen.size());
                seen.append(reinterpret_cast<const char*>(in.buffer.data + in.pos), in.end - in.pos);
                in.pos = in.end;
                if (!ahead.next(in)) break;
            }
            EXPECT_TRUE(in.at_eof);
            ahead.hand_back(in);
        }
        EXPECT_EQ(seen, bytes) << ahead_first;
        EXPECT_EQ(in.pos, in.end);
        EXPECT_FALSE(pnm_refill(in));
    }

    // Parsed to the middle of the second buffer while the ring was read to
    // the file's end: the rest comes back to the input, then its end.
    pm_file file = open();
    pnm_input in = pnm_input_open(file);
    ASSERT_TRUE(pnm_refill(in));
    {
        pnm_read_ahead ahead(in);
        ASSERT_TRUE(ahead.ready());
        in.pos = in.end;
        ASSERT_TRUE(ahead.next(in));
        in.pos += 10;
        ahead.read_on();  // reads the rest of the file and its end
        ahead.hand_back(in);
    }
    const std::size_t kept = pnm_input_buffer_size + 10;
    EXPECT_EQ(in.buffer_offset + in.pos, kept);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.buffer.data + in.pos), in.end - in.pos), bytes.substr(kept));
    EXPECT_TRUE(in.at_eof);
}

// A read made ahead fails past what was parsed: the input's reads go on
// through the bytes read before it, then meet the failure where one thread
// meets it, with the same message.
TEST(PlainThreads, AReadThatFailedAheadFailsTheInputsNextReadInOrder) {
    std::string bytes;
    for (std::size_t i = 0; bytes.size() < 3 * pnm_input_buffer_size; ++i) bytes += std::to_string(i) + ' ';
    const std::uint64_t fails_at = 2 * pnm_input_buffer_size;
    struct outcome {
        std::string seen, message;
    };
    auto read = [&](bool ahead_first) {
        pm_fault_file fault;
        fault.bytes.assign(bytes.begin(), bytes.end());
        fault.faults.push_back({pm_fault_reading, fails_at, {}, EIO, false});
        pm_file file = pm_openr_input(pm_input_fault(fault), "img");
        pnm_input in = pnm_input_open(file);
        outcome o;
        try {
            if (!pnm_refill(in)) return o;
            if (ahead_first) {
                pnm_read_ahead ahead(in);
                if (!ahead.ready()) return o;
                in.pos += 10;
                ahead.read_on();  // reads the next buffer, then meets the failure
                ahead.hand_back(in);
            }
            do {
                o.seen.append(reinterpret_cast<const char*>(in.buffer.data + in.pos), in.end - in.pos);
                in.pos = in.end;
            } while (pnm_refill(in));
        } catch (const pm_stop& stop) {
            o.message = stop.message;
        }
        return o;
    };
    const outcome one = read(false), ahead = read(true);
    EXPECT_EQ(one.seen.size(), fails_at);
    EXPECT_NE(one.message.find("read error"), std::string::npos) << one.message;
    EXPECT_TRUE(ahead.seen == one.seen.substr(10))
        << ahead.seen.size() << " bytes read ahead, " << one.seen.size() << " by one thread";
    EXPECT_EQ(ahead.message, one.message);
}

}  // namespace
