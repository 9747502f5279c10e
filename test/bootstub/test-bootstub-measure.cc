// Measurement into PCR 9 through a TCG2 backed by a real swtpm (read back with tpm2_pcrread), the
// confidential-computing path, and the copy of event logs that tpm2_eventlog reads as well-formed.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bootstub/firmware.h"
#include "bootstub/measure.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"
#include "sandbox.h"
#include "swtpm.h"
#include "temp-dir.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;
using Bytes = std::vector<uint8_t>;

// Writes the high nibble first, so 0x1f becomes "1f". The same text serves as the digest argument
// of tpm2_pcrextend and, once passed through upper(), as the expected value of PCR 9.
std::string hex(const Bytes &b) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (uint8_t c : b)
                s += {digits[c >> 4], digits[c & 15]};
        return s;
}

// The output is presized to the 32 bytes of a SHA-256 digest, because EVP_Digest writes into a
// buffer the caller provides. A failing digest is reported as a test failure, but the function
// still returns its 32 bytes.
Bytes sha256(const Bytes &data) {
        Bytes out(32);
        unsigned n = 0;
        EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
        return out;
}

// A measurement protocol that records each event record and the data's digest, and extends that digest into
// the swtpm when one is attached, as the firmware would.
struct FakeMeasurer {
        // Both tables start zeroed and the constructor fills in just the calls the tests expect,
        // so the remaining function pointers stay null.
        bs::EFI_TCG2_PROTOCOL tcg2 = {};
        bs::EFI_CC_MEASUREMENT_PROTOCOL cc = {};
        // Whole event records, copied at the time of the call and including the leading size
        // field, so the tests can index into them by byte offset.
        std::vector<Bytes> records;
        std::vector<Bytes> digests;
        std::vector<uint32_t> mapped_pcrs;
        // Not owned. The Swtpm must outlive the calls made through this measurer; while this is
        // null, digests are recorded but extended nowhere.
        Swtpm *tpm = nullptr;
        EFI_STATUS extend_answer = bs::EFI_SUCCESS;
        EFI_STATUS map_answer = bs::EFI_SUCCESS;
        // GetEventLog answers by format: status, log start, last entry.
        struct LogAnswer {
                EFI_STATUS status;
                uint64_t start, last;
        };
        // Both formats are unsupported by default, so a test has to opt in to having a log.
        LogAnswer format1 = {bs::EFI_UNSUPPORTED, 0, 0}, format2 = {bs::EFI_UNSUPPORTED, 0, 0};
        // Formats in the order they were requested, which lets a test tell a fallback from format
        // 2 to format 1 from a single request.
        std::vector<uint32_t> formats_asked;

        FakeMeasurer();
        ~FakeMeasurer();
        EFI_STATUS extend(uint64_t data, uint64_t size, bs::EFI_TCG2_EVENT *event);
        EFI_STATUS get_log(uint32_t format, uint64_t *start, uint64_t *last, bs::BOOLEAN *truncated);
};

// The protocol callbacks are plain function pointers and cannot capture an object, so they find
// their state through this pointer. One FakeMeasurer may be alive at a time: a second one would
// take over the callbacks of the first, and destroying either would clear the pointer for both.
FakeMeasurer *measurer = nullptr;

FakeMeasurer::FakeMeasurer() {
        measurer = this;
        // The callbacks ignore the protocol pointer they receive and go through the global. The
        // TCG2 and confidential-computing variants end in the same extend() and get_log(), so
        // records look alike whichever path produced them.
        tcg2.HashLogExtendEvent = [](bs::EFI_TCG2_PROTOCOL *, uint64_t flags, uint64_t data, uint64_t size,
                                     bs::EFI_TCG2_EVENT *event) EFIAPI {
                EXPECT_EQ(flags, 0u);
                return measurer->extend(data, size, event);
        };
        tcg2.GetEventLog =
                [](bs::EFI_TCG2_PROTOCOL *, uint32_t format, uint64_t *start, uint64_t *last, bs::BOOLEAN *truncated)
                        EFIAPI { return measurer->get_log(format, start, last, truncated); };
        cc.HashLogExtendEvent = [](bs::EFI_CC_MEASUREMENT_PROTOCOL *, uint64_t flags, uint64_t data, uint64_t size,
                                   bs::EFI_TCG2_EVENT *event) EFIAPI {
                EXPECT_EQ(flags, 0u);
                return measurer->extend(data, size, event);
        };
        cc.MapPcrToMrIndex = [](bs::EFI_CC_MEASUREMENT_PROTOCOL *, uint32_t pcr, uint32_t *mr) EFIAPI {
                // Noted before the answer is chosen, so a mapping that fails still counts as
                // having been asked for.
                measurer->mapped_pcrs.push_back(pcr);
                if (measurer->map_answer == bs::EFI_SUCCESS)
                        *mr = pcr - 6; // the register that stands for PCR 9 on such platforms
                return measurer->map_answer;
        };
        cc.GetEventLog = [](bs::EFI_CC_MEASUREMENT_PROTOCOL *, uint32_t format, uint64_t *start, uint64_t *last,
                            bs::BOOLEAN *truncated)
                                 EFIAPI { return measurer->get_log(format, start, last, truncated); };
}

FakeMeasurer::~FakeMeasurer() {
        measurer = nullptr;
}

// Stands in for both HashLogExtendEvent calls. The order matters: record and digest are stored
// before extend_answer is looked at, so a refused measurement still leaves its record for
// inspection, while the TPM is not extended.
EFI_STATUS FakeMeasurer::extend(uint64_t data, uint64_t size, bs::EFI_TCG2_EVENT *event) {
        auto *e = reinterpret_cast<const uint8_t *>(event);
        // The length comes from the event's own Size field, which counts the entire record. The
        // bytes are copied because the tests read them after the measuring call has returned, when
        // its pool allocation is expected to be gone.
        records.emplace_back(e, e + event->Size);
        auto *d = reinterpret_cast<const uint8_t *>(data);
        // The digest covers the measured data, not the event record; the record merely describes
        // what was measured.
        digests.push_back(sha256(Bytes(d, d + size)));
        if (extend_answer != bs::EFI_SUCCESS)
                return extend_answer;
        if (tpm)
                tpm->tool("tpm2_pcrextend 9:sha256=" + hex(digests.back()));
        return bs::EFI_SUCCESS;
}

// Any format other than 1 gets the answer for format 2. On a failing status the three outputs are
// left untouched, so a caller that reads them anyway sees its own initial values.
EFI_STATUS FakeMeasurer::get_log(uint32_t format, uint64_t *start, uint64_t *last, bs::BOOLEAN *truncated) {
        formats_asked.push_back(format);
        const LogAnswer &a = format == 1 ? format1 : format2;
        if (a.status == bs::EFI_SUCCESS) {
                *start = a.start;
                *last = a.last;
                *truncated = 0;
        }
        return a.status;
}

uint32_t u32_at(const Bytes &b, size_t offset) {
        uint32_t v;
        // Copies instead of casting because the record fields sit at offsets such as 10, 14 and
        // 18, which are not aligned for a 32-bit load. Nothing checks the bounds, so the length of
        // the buffer has to be established first.
        memcpy(&v, b.data() + offset, 4);
        return v;
}

// Checks the record byte by byte against fixed offsets instead of through the stub's own
// structures, so that a change to the layout of those structures shows up here.
TEST(BootstubMeasure, TaggedEventRecords) {
        struct Row {
                uint32_t event;
                size_t size;
                uint32_t id;
                std::string description;
        };
        // The fixed part takes 26 bytes: 18 for size, header size, version, PCR and type, then 4
        // for the id and 4 for the description length. "LOADED_IMAGE::LoadOptions" adds 25
        // characters and a NUL, giving 52; "Linux initrd" adds 12 and a NUL, giving 39.
        for (Row r : {Row{bs::EVENT_LOAD_OPTIONS, 52, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"},
                      Row{bs::EVENT_INITRD, 39, 0x8f3b22ec, "Linux initrd"}}) {
                FakeFirmware fw;
                FakeMeasurer m;
                fw.add_protocol(bs::EFI_TCG2_PROTOCOL_GUID, &m.tcg2);
                const char data[] = "data";
                // The length 4 leaves out the terminating NUL of the array, which is why the
                // digest below is that of four letters.
                EXPECT_EQ(bs::measure_tagged_data(data, 4, r.event), bs::EFI_SUCCESS);
                ASSERT_EQ(m.records.size(), 1u);
                const Bytes &rec = m.records[0];
                // Has to be fatal, because the reads that follow use fixed offsets without a
                // bounds check.
                ASSERT_EQ(rec.size(), r.size);
                EXPECT_EQ(u32_at(rec, 0), r.size);
                // The header is counted without the size field in front of it: 4 for its own size,
                // 2 for the version, 4 for the PCR and 4 for the type.
                EXPECT_EQ(u32_at(rec, 4), 14u);     // header size
                EXPECT_EQ(rec[8] | rec[9] << 8, 1); // header version
                EXPECT_EQ(u32_at(rec, 10), 9u);     // PCR
                EXPECT_EQ(u32_at(rec, 14), 6u);     // EV_EVENT_TAG
                EXPECT_EQ(u32_at(rec, 18), r.id);
                // The stored length includes the terminating NUL, and the string comparison below
                // relies on that NUL to stop inside the record.
                EXPECT_EQ(u32_at(rec, 22), r.description.size() + 1);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data() + 26)), r.description);
                EXPECT_EQ(m.digests[0], sha256({'d', 'a', 't', 'a'}));
                // The buffer for the event record must be released on success too, and a
                // successful measurement prints nothing.
                EXPECT_TRUE(fw.pool.empty());
                EXPECT_EQ(fw.console, u"");
        }
}

// Cuts the 64 digits after "0x" out of the tool's output. If there is no "0x", the entire output
// is returned, so the failing comparison shows what the tool said.
std::string pcr9(Swtpm &tpm) {
        std::string out = tpm.tool("tpm2_pcrread sha256:9");
        size_t at = out.find("0x");
        return at == std::string::npos ? out : out.substr(at + 2, 64);
}

std::string upper(std::string s) {
        for (char &c : s)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return s;
}

// PCR 9 of a real TPM, as tpm2_pcrread shows it, is the chain of SHA-256 extends of the measured data.
TEST(BootstubMeasure, Pcr9OfTheSwtpm) {
        run_in_sandbox({}, [](Sandbox &) {
                // Declared before the Swtpm so that it is destroyed after it; the state directory
                // has to exist for as long as the TPM runs.
                TempDir state("swtpm");
                Swtpm tpm(state.path());
                tpm.tool("tpm2_startup -c");
                FakeFirmware fw;
                FakeMeasurer m;
                m.tpm = &tpm;
                fw.add_protocol(bs::EFI_TCG2_PROTOCOL_GUID, &m.tcg2);

                const char16_t options[] = u"root=/dev/vda quiet";
                const Bytes initrd = {0x1f, 0x8b, 8, 0, 1, 2, 3};
                // Extends build on the previous value, so the expected chain below is valid only
                // if PCR 9 starts at zero. Stopping here separates a bad starting state from a bad
                // measurement.
                ASSERT_EQ(pcr9(tpm), std::string(64, '0'));
                // sizeof includes the terminating NUL: 19 characters and the NUL make 20 units of
                // 2 bytes, so 40 bytes are measured. The replay below has to hash the same 40.
                EXPECT_EQ(bs::measure_tagged_data(options, sizeof options, bs::EVENT_LOAD_OPTIONS), bs::EFI_SUCCESS);
                EXPECT_EQ(bs::measure_tagged_data(initrd.data(), initrd.size(), bs::EVENT_INITRD), bs::EFI_SUCCESS);

                auto *o = reinterpret_cast<const uint8_t *>(options);
                Bytes pcr(32, 0);
                // Replays the extends in software: the new PCR is the SHA-256 of the old 32 bytes
                // followed by the 32-byte digest of the data. The order must match the calls
                // above, options before initrd, because swapping two extends gives a different
                // value.
                for (const Bytes &data : {Bytes(o, o + sizeof options), initrd}) {
                        Bytes chain = pcr;
                        Bytes digest = sha256(data);
                        chain.insert(chain.end(), digest.begin(), digest.end());
                        pcr = sha256(chain);
                }
                EXPECT_EQ(pcr9(tpm), upper(hex(pcr)));
        });
}

// Runs the choice of protocol and each step that can fail through one table. With both protocols
// present TCG2 wins and no register is mapped; with neither, the call returns EFI_UNSUPPORTED and
// stays silent, since a machine without a TPM is no cause for a warning.
TEST(BootstubMeasure, ConfidentialComputingAndFailures) {
        struct Row {
                bool tcg2, cc;
                EFI_STATUS map, allocate, extend, want;
                // Under TCG2 this is PCR 9 itself; under confidential computing it is the mapped
                // register, 9 - 6 = 3. Zero means that no record may reach the protocol, as when
                // mapping or allocation fails first.
                uint32_t index; // what the record names
                std::u16string message;
        };
        // The status is printed as 16 hexadecimal digits. EFI errors have the top bit set, so
        // EFI_INVALID_PARAMETER, error 2, appears as 8000000000000002.
        const std::u16string warning = u"EFI stub: WARNING: Failed to measure data for event 1: 0x";
        const Row rows[] = {
                {false, true, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_SUCCESS, 3, u""},
                {true, true, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_SUCCESS, 9, u""},
                {false, false, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_UNSUPPORTED, 0, u""},
                {false, true, bs::EFI_INVALID_PARAMETER, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_INVALID_PARAMETER, 0,
                 warning + u"8000000000000002\r\n"},
                {true, false, bs::EFI_SUCCESS, bs::EFI_OUT_OF_RESOURCES, bs::EFI_SUCCESS, bs::EFI_OUT_OF_RESOURCES, 0,
                 warning + u"8000000000000009\r\n"},
                {true, false, bs::EFI_SUCCESS, bs::EFI_SUCCESS, bs::EFI_UNSUPPORTED, bs::EFI_UNSUPPORTED, 9,
                 warning + u"8000000000000003\r\n"},
        };
        for (const Row &r : rows) {
                FakeFirmware fw;
                FakeMeasurer m;
                if (r.tcg2)
                        fw.add_protocol(bs::EFI_TCG2_PROTOCOL_GUID, &m.tcg2);
                if (r.cc)
                        fw.add_protocol(bs::EFI_CC_MEASUREMENT_PROTOCOL_GUID, &m.cc);
                m.map_answer = r.map;
                m.extend_answer = r.extend;
                fw.fail_allocate_pool = r.allocate;
                const uint16_t options[] = {'x', 0};
                EXPECT_EQ(bs::measure_tagged_data(options, sizeof options, bs::EVENT_LOAD_OPTIONS), r.want);
                EXPECT_EQ(fw.console, r.message);
                // A mapping is expected just where confidential computing is the sole protocol,
                // including the row in which the mapping itself fails.
                EXPECT_EQ(m.mapped_pcrs, r.tcg2 || !r.cc ? std::vector<uint32_t>{} : std::vector<uint32_t>{9});
                ASSERT_EQ(m.records.size(), r.index ? 1u : 0u);
                if (r.index) {
                        EXPECT_EQ(u32_at(m.records[0], 10), r.index);
                }
                // Holds for the failing rows as well: a record allocated before a refused extend
                // must still be freed.
                EXPECT_TRUE(fw.pool.empty());
        }
}

// Crypto-agile logs with SHA-1 and SHA-256 digests, as firmware writes them.
struct Log {
        Bytes bytes;
        std::vector<size_t> events; // offsets of the events after the header

        // Integers are stored lowest byte first, so 0x0004 becomes 04 00, whatever the byte order
        // of the host.
        static void put32(Bytes &b, uint32_t v) {
                for (int i = 0; i < 4; i++)
                        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        static void put16(Bytes &b, uint16_t v) {
                b.push_back(static_cast<uint8_t>(v));
                b.push_back(static_cast<uint8_t>(v >> 8));
        }
        // The first entry uses the older layout with a single 20-byte digest: 32 bytes up to its
        // data, then 37 bytes of specification data. That puts the first event added later at
        // offset 69. The specification data lists the algorithms and digest sizes needed to step
        // over the events.
        static Log crypto_agile() {
                Log l;
                Bytes spec;
                // 15 characters and the NUL fill the array exactly, and all 16 bytes belong to the
                // signature field.
                const char signature[16] = "Spec ID Event03";
                spec.insert(spec.end(), signature, signature + 16);
                put32(spec, 0);                        // platform class
                spec.insert(spec.end(), {0, 2, 0, 2}); // version 2.0, errata 0, two-word uintn
                put32(spec, 2);
                put16(spec, 0x0004), put16(spec, 20); // SHA-1
                put16(spec, 0x000b), put16(spec, 32); // SHA-256
                spec.push_back(0);                    // no vendor information
                put32(l.bytes, 0);
                put32(l.bytes, bs::EV_NO_ACTION);
                l.bytes.insert(l.bytes.end(), 20, 0);
                put32(l.bytes, static_cast<uint32_t>(spec.size()));
                l.bytes.insert(l.bytes.end(), spec.begin(), spec.end());
                return l;
        }
        // With both digests an event takes 72 bytes plus its data: 12 for PCR, type and count, 22
        // for SHA-1, 34 for SHA-256 and 4 for the data size. The defaults match the header; count
        // 1 drops the second digest, and second_alg changes the algorithm id while the digest
        // keeps its 32 bytes. Counts above 2 would announce digests that are not written.
        static Bytes event(uint32_t pcr, uint32_t type, const std::string &data, uint32_t count = 2,
                           uint16_t second_alg = 0x000b) {
                Bytes e;
                put32(e, pcr);
                put32(e, type);
                put32(e, count);
                put16(e, 0x0004);
                e.insert(e.end(), 20, 0x11);
                if (count > 1) {
                        put16(e, second_alg);
                        e.insert(e.end(), 32, 0x22);
                }
                put32(e, static_cast<uint32_t>(data.size()));
                e.insert(e.end(), data.begin(), data.end());
                return e;
        }
        void add(const Bytes &e) {
                // Taken before the bytes are appended, so the offset marks the start of the event.
                events.push_back(bytes.size());
                bytes.insert(bytes.end(), e.begin(), e.end());
        }
        uint64_t address(size_t offset = 0) const { return reinterpret_cast<uint64_t>(bytes.data() + offset); }
};

constexpr uint32_t EV_IPL = 0xd;

// tpm2_eventlog reads the crafted log as well-formed, so that the tests speak the firmware's format.
void expect_well_formed(const Bytes &log) {
        TempDir dir("eventlog");
        std::string path = dir.path() + "/log";
        // The stream is a temporary that ends with this statement, which flushes and closes the
        // file before the tool opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(log.data()), log.size());
        int status = -1;
        // Standard error is merged into the output so that a failure message carries the tool's
        // complaint.
        std::string out = run_command("LD_LIBRARY_PATH=" + tss2_library_dir() + " " + tss2_tool("tpm2_eventlog") + " " +
                                              path + " 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Spec ID Event03"), std::string::npos) << out;
}

// Null when no log has been installed under this GUID, which is an expected outcome in the Publish
// test.
const bs::EventLogTable *installed_log(FakeFirmware &fw) {
        return static_cast<const bs::EventLogTable *>(fw.table(bs::TPM_EVENT_LOG_TABLE_GUID));
}

// Zero is the answer for an event that cannot be parsed, so callers can stop there instead of
// walking on with a made-up length. The size depends on the header as well as the event, because
// the header supplies the digest lengths.
TEST(BootstubEventLog, EventSizes) {
        Log good = Log::crypto_agile();
        good.add(Log::event(4, EV_IPL, "hello"));
        good.add(Log::event(0, 0, "x"));                 // type 0 with data counts
        good.add(Log::event(0, 0, ""));                  // type 0 without data does not
        good.add(Log::event(4, EV_IPL, "a", 1));         // one digest where the header has two algorithms
        good.add(Log::event(4, EV_IPL, "a", 2, 0x000c)); // an algorithm the header does not list
        const size_t sizes[] = {72 + 5, 72 + 1, 0, 0, 0};
        for (size_t i = 0; i < 5; i++)
                EXPECT_EQ(bs::tcg2_event_size(good.bytes.data() + good.events[i], good.bytes.data()), sizes[i]) << i;

        struct Corruption {
                size_t offset;
                uint8_t value;
        };
        // PCR index, event type, digest, signature, algorithm count: any of them wrong makes the header unusable.
        for (Corruption c : {Corruption{0, 1}, Corruption{4, 4}, Corruption{8 + 19, 1}, Corruption{32 + 14, '4'},
                             Corruption{32 + 24, 0}}) {
                // Each corruption starts from a fresh copy and is tried on the first event, which
                // measures 77 bytes under the intact header, so a result of zero can be due only
                // to the changed byte. Offset 32 + 14, for instance, turns the signature's
                // "Event03" into "Event04".
                Log bad = good;
                bad.bytes[c.offset] = c.value;
                EXPECT_EQ(bs::tcg2_event_size(bad.bytes.data() + bad.events[0], bad.bytes.data()), 0u) << c.offset;
        }
}

TEST(BootstubEventLog, Copies) {
        Log log = Log::crypto_agile();
        log.add(Log::event(0, EV_IPL, "first"));
        log.add(Log::event(4, EV_IPL, "second"));
        expect_well_formed(log.bytes);
        // Its last event carries one digest where the header announces two, so its size comes out
        // as zero and the copy has to end where that event starts.
        Log broken = log;
        broken.add(Log::event(4, EV_IPL, "bad", 1));

        // A final-events table of five events of which only the first two parse.
        Log finals = log;
        finals.add(Log::event(0, 0, ""));
        // Laid out as a 64-bit version, a 64-bit event count and then the events without a log
        // header, which is why the copy starts at events[0]. The first two events take 77 + 78 =
        // 155 bytes, the third is type 0 without data and stops the walk. The trailing zeros keep
        // the buffer larger than the events that were encoded.
        Bytes final_table;
        Log::put32(final_table, 1), Log::put32(final_table, 0);
        Log::put32(final_table, 5), Log::put32(final_table, 0);
        final_table.insert(final_table.end(), finals.bytes.begin() + finals.events[0], finals.bytes.end());
        final_table.insert(final_table.end(), 200, 0);

        struct Row {
                const char *name;
                const Log &log;
                // Address of the start of the last entry, not the end of the log. The copied size
                // is therefore this entry's offset plus its parsed size, and 0 stands for a log
                // without entries.
                uint64_t last;
                const Bytes *finals;
                size_t size, preboot;
        };
        // A log without entries still yields an installed table, of size 0. Final events are not
        // appended to the copy: they change the preboot size and leave the log size as it was.
        const Row rows[] = {
                {"whole log", log, log.address(log.events[1]), nullptr, log.bytes.size(), 0},
                {"malformed last event", broken, broken.address(broken.events[2]), nullptr, broken.events[2], 0},
                {"no entries", log, 0, nullptr, 0, 0},
                {"final events", log, log.address(log.events[1]), &final_table, log.bytes.size(),
                 finals.events[2] - finals.events[0]},
        };
        for (const Row &r : rows) {
                FakeFirmware fw;
                bs::copy_tpm_event_log(2, r.log.address(), r.last, r.finals ? r.finals->data() : nullptr, false);
                const bs::EventLogTable *t = installed_log(fw);
                ASSERT_NE(t, nullptr) << r.name;
                EXPECT_EQ(t->size, r.size) << r.name;
                EXPECT_EQ(t->final_events_preboot_size, r.preboot) << r.name;
                EXPECT_EQ(t->version, 2) << r.name;
                EXPECT_EQ(memcmp(t->log, r.log.bytes.data(), r.size), 0) << r.name;
                // Looks the table up by its address, so it must be the start of a pool allocation:
                // 12 bytes ahead of the log, then the log itself. ACPI reclaim memory is preserved
                // for the operating system until it has read the tables there.
                EXPECT_EQ(fw.pool.at(const_cast<bs::EventLogTable *>(t)),
                          std::make_pair(r.size + 12, uint32_t{bs::EfiACPIReclaimMemory}))
                        << r.name;
        }

        // Two failures in turn on the same firmware: first the allocation, which prints an error,
        // then the installation. The checks at the end cover both, and the empty pool shows that
        // the buffer is freed when the table cannot be installed.
        FakeFirmware fw;
        fw.fail_allocate_pool = bs::EFI_OUT_OF_RESOURCES;
        bs::copy_tpm_event_log(2, log.address(), log.address(log.events[1]), nullptr, false);
        EXPECT_EQ(fw.console, u"EFI stub: ERROR: Unable to allocate memory for event log\r\n");
        fw.fail_allocate_pool = bs::EFI_SUCCESS;
        fw.fail_install_table = bs::EFI_INVALID_PARAMETER;
        bs::copy_tpm_event_log(2, log.address(), log.address(log.events[1]), nullptr, false);
        EXPECT_TRUE(fw.tables.empty());
        EXPECT_TRUE(fw.pool.empty());
}

// A TCG 1.2 log: PCR, type, SHA-1 digest, size and data per event.
Bytes tcg12_log() {
        Bytes b;
        for (const std::string data : {"one", "three"}) {
                Log::put32(b, 0);
                Log::put32(b, EV_IPL);
                b.insert(b.end(), 20, 0x33);
                Log::put32(b, static_cast<uint32_t>(data.size()));
                b.insert(b.end(), data.begin(), data.end());
        }
        return b;
}

// Covers the path from finding a protocol to the installed table. Format 2 is asked for first;
// under TCG2, an error or a null log address leads to format 1, while confidential computing does
// not fall back.
TEST(BootstubEventLog, Publish) {
        Log log = Log::crypto_agile();
        log.add(Log::event(0, EV_IPL, "first"));
        Log finals = log;
        finals.add(Log::event(1, EV_IPL, "final"));
        expect_well_formed(finals.bytes);
        Bytes tcg2_finals, cc_finals;
        for (Bytes *t : {&tcg2_finals, &cc_finals}) {
                Log::put32(*t, 1), Log::put32(*t, 0);
                // Both tables contain two events, but the TCG2 one declares 1 and the other 2. An
                // event is 77 bytes, so the preboot size reveals which table was read and that its
                // count was respected: 77 for TCG2, 154 for confidential computing.
                Log::put32(*t, t == &tcg2_finals ? 1 : 2), Log::put32(*t, 0);
                for (int i = 0; i < 2; i++)
                        t->insert(t->end(), finals.bytes.begin() + finals.events[1], finals.bytes.end());
        }
        const size_t final_size = finals.bytes.size() - finals.events[1];
        Bytes old = tcg12_log();

        struct Row {
                const char *name;
                bool tcg2, cc;
                FakeMeasurer::LogAnswer format2, format1;
                // Empty when no table may be installed at all, as opposed to a table with an empty
                // log.
                std::optional<uint32_t> version;
                size_t size, preboot;
                std::vector<uint32_t> asked;
        };
        // Taken once the logs are complete, as another add() could move the bytes these addresses
        // point to.
        const uint64_t start = log.address(), last = log.address(log.events[0]);
        const uint64_t old_start = reinterpret_cast<uint64_t>(old.data());
        const Row rows[] = {
                {"TCG2", true, false, {bs::EFI_SUCCESS, start, last}, {}, 2, log.bytes.size(), final_size, {2}},
                {"confidential computing",
                 false,
                 true,
                 {bs::EFI_SUCCESS, start, last},
                 {},
                 2,
                 log.bytes.size(),
                 2 * final_size,
                 {2}},
                {"TCG 1.2 only",
                 true,
                 false,
                 {bs::EFI_UNSUPPORTED, 0, 0},
                 {bs::EFI_SUCCESS, old_start, old_start + 35},
                 1,
                 old.size(),
                 0,
                 {2, 1}},
                {"format 2 without a log",
                 true,
                 false,
                 {bs::EFI_SUCCESS, 0, 0},
                 {bs::EFI_SUCCESS, old_start, old_start + 35},
                 1,
                 old.size(),
                 0,
                 {2, 1}},
                {"no log at all",
                 true,
                 false,
                 {bs::EFI_UNSUPPORTED, 0, 0},
                 {bs::EFI_UNSUPPORTED, 0, 0},
                 {},
                 0,
                 0,
                 {2, 1}},
                {"confidential computing failing", false, true, {bs::EFI_UNSUPPORTED, 0, 0}, {}, {}, 0, 0, {2}},
                {"no protocol", false, false, {}, {}, {}, 0, 0, {}},
        };
        for (const Row &r : rows) {
                FakeFirmware fw;
                FakeMeasurer m;
                if (r.tcg2)
                        fw.add_protocol(bs::EFI_TCG2_PROTOCOL_GUID, &m.tcg2);
                if (r.cc)
                        fw.add_protocol(bs::EFI_CC_MEASUREMENT_PROTOCOL_GUID, &m.cc);
                // Both final-events tables are present in each row, so picking the one of the
                // other protocol shows up as a wrong preboot size. The format 1 rows expect 0
                // although a table is there.
                fw.add_table(bs::EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg2_finals.data());
                fw.add_table(bs::EFI_CC_FINAL_EVENTS_TABLE_GUID, cc_finals.data());
                m.format2 = r.format2;
                m.format1 = r.format1;
                bs::publish_tpm_event_log();
                EXPECT_EQ(m.formats_asked, r.asked) << r.name;
                const bs::EventLogTable *t = installed_log(fw);
                // Fatal if a table is missing or unexpected. After it, a null pointer means that
                // none was wanted, and the row has nothing further to compare.
                ASSERT_EQ(t != nullptr, r.version.has_value()) << r.name;
                if (!t)
                        continue;
                EXPECT_EQ(t->version, *r.version) << r.name;
                EXPECT_EQ(t->size, r.size) << r.name;
                EXPECT_EQ(t->final_events_preboot_size, r.preboot) << r.name;
        }
}

} // namespace
