// JSON documents of the three standard shapes and about their sizes, made from a fixed seed, for a tree
// that has not the standard documents beside it: API responses (many objects, strings with escapes and
// text beyond ASCII), a catalog (deep objects, integer keys as strings, many integers) and geographic
// coordinates (long arrays of floating-point numbers).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace bench {

// Builds a JSON text as one string, picking the shape by name and filling it with values from a
// small pseudo-random generator. The builders append to a shared buffer through helpers that write
// keys, indentation, strings and arrays, and each builder resets that buffer first and moves it
// out at the end. Commas and line ends are placed by hand, so a helper that writes a value stops
// right after it and its caller adds what follows. The generator's state is never reset: a new
// object always gives the same first document, but a second document from the same object
// continues the sequence and differs from what a new object would give.
class JsonDocumentMaker {
      public:
        // "twitter", "citm_catalog" or "canada"; "" for any other name.
        std::string make(const std::string &name) {
                if (name == "twitter")
                        return statuses();
                if (name == "citm_catalog")
                        return catalog();
                if (name == "canada")
                        return coordinates();
                // An unknown name draws nothing from the generator and leaves the buffer alone.
                return {};
        }

      private:
        // About the standard documents' sizes: 630 kB, 1.7 MB and 2.2 MB.
        static constexpr int kStatuses = 690, kEvents = 300, kPerformances = 560, kRings = 630;

        // Must not be zero: the shifts and xors in next() turn 0 into 0, and every draw would then
        // be the same.
        uint64_t state_ = 0x9e3779b97f4a7c15;
        // The document being built. After a builder has moved it out its content is unspecified,
        // so a new builder has to assign to it before appending.
        std::string out_;

        // One step of a 64-bit xorshift generator. The documents depend on the order of the draws,
        // so adding, removing or moving one changes every value after it.
        uint64_t next() {
                state_ ^= state_ << 13;
                state_ ^= state_ >> 7;
                state_ ^= state_ << 17;
                return state_;
        }
        // A draw from 0 to n - 1, by remainder; n must not be 0. For example, below(17) gives 0 to
        // 16.
        uint64_t below(uint64_t n) { return next() % n; }

        // The formatted text has to fit in 127 characters, because n is the full length even where
        // snprintf cuts the text short. The callers pass short names and one or two numbers;
        // longer text goes to out_ directly.
        void append_format(const char *format, auto... args) {
                char buf[128];
                int n = snprintf(buf, sizeof buf, format, args...);
                out_.append(buf, n);
        }
        void indent(int depth) { out_.append(2 * depth, ' '); }
        // Leaves the line open after the colon, so that the value follows on the same line. The
        // name is written as it is, without escaping.
        void key(int depth, const char *name) {
                indent(depth);
                append_format("\"%s\": ", name);
        }
        // An array at depth of n objects, whose members fields(i) writes at depth + 2.
        void objects(int depth, int n, auto fields) {
                // The opening bracket gets no indentation, as it follows a key on the same line.
                // With depth 1 the braces are indented by 4 spaces, the members by 6 and the
                // closing bracket by 2.
                out_ += "[\n";
                for (int i = 0; i < n; i++) {
                        indent(depth + 1);
                        out_ += "{\n";
                        // The callback ends its last member with a line end and no comma, since
                        // the closing brace comes next.
                        fields(i);
                        indent(depth + 1);
                        // JSON allows no comma after the last element, so object n - 1 closes
                        // without one.
                        out_ += i + 1 < n ? "},\n" : "}\n";
                }
                indent(depth);
                // No line end here: the caller writes a comma if another member follows, or closes
                // the enclosing object.
                out_ += "]";
        }
        // Words of Latin, accented and Japanese letters, an emoji, and the escapes a JSON writer makes.
        void text(unsigned words) {
                // The pieces go out unescaped, so they hold JSON escapes already: "\\n" in the
                // source is a backslash and an n in the document, which a parser turns into a line
                // feed. A new piece with a bare quote or backslash would break the document.
                static const char *const pieces[] = {"service", "unit",       "arrière", "scène",   "名前",
                                                     "印象",    "ありがとう", "😊",       "\\n",     "\\\"quoted\\\"",
                                                     "\\u3042", "balcon",     "jardin",  "\\/path", "cour"};
                out_ += '"';
                for (unsigned i = 0; i < words; i++) {
                        if (i)
                                out_ += ' ';
                        out_ += pieces[below(std::size(pieces))];
                }
                out_ += '"';
        }

        void user(int depth) {
                // From 100000000 to 3099999999, so some ids are beyond a signed 32-bit integer. It
                // is drawn once and written twice, which keeps the number and its string equal.
                uint64_t id = 100000000 + below(3000000000);
                out_ += "{\n";
                key(depth + 1, "id");
                append_format("%llu,\n", static_cast<unsigned long long>(id));
                key(depth + 1, "id_str");
                append_format("\"%llu\",\n", static_cast<unsigned long long>(id));
                key(depth + 1, "name");
                text(2);
                out_ += ",\n";
                key(depth + 1, "description");
                text(12);
                out_ += ",\n";
                key(depth + 1, "protected");
                out_ += below(2) ? "true,\n" : "false,\n";
                key(depth + 1, "followers_count");
                append_format("%llu,\n", static_cast<unsigned long long>(below(100000)));
                key(depth + 1, "url");
                out_ += "null,\n";
                key(depth + 1, "entities");
                out_ += "{\n";
                key(depth + 2, "description");
                out_ += "{\n";
                key(depth + 3, "urls");
                out_ += "[]\n";
                indent(depth + 2);
                out_ += "}\n";
                indent(depth + 1);
                out_ += "},\n";
                key(depth + 1, "profile_background_color");
                // Padded to six hexadecimal digits, the width of the largest draw, 0xFFFFFF.
                append_format("\"%06llX\"\n", static_cast<unsigned long long>(below(0x1000000)));
                indent(depth);
                out_ += "}";
        }

        std::string statuses() {
                out_ = "{\n";
                key(1, "statuses");
                objects(1, kStatuses, [&](int) {
                        // Above 2^53, so a parser that keeps numbers as doubles can't hold every
                        // such id exactly; the string form below keeps all the digits.
                        uint64_t id = 505874924095815681ull + below(1000000000);
                        key(3, "metadata");
                        out_ += "{\n";
                        key(4, "result_type");
                        out_ += "\"recent\",\n";
                        key(4, "iso_language_code");
                        out_ += below(2) ? "\"ja\"\n" : "\"fr\"\n";
                        indent(3);
                        out_ += "},\n";
                        key(3, "id");
                        append_format("%llu,\n", static_cast<unsigned long long>(id));
                        key(3, "id_str");
                        append_format("\"%llu\",\n", static_cast<unsigned long long>(id));
                        key(3, "text");
                        text(20);
                        out_ += ",\n";
                        key(3, "truncated");
                        out_ += "false,\n";
                        key(3, "in_reply_to_status_id");
                        out_ += "null,\n";
                        key(3, "user");
                        // Same depth as the key, so that the user's closing brace lines up with
                        // it.
                        user(3);
                        out_ += ",\n";
                        key(3, "retweet_count");
                        append_format("%llu,\n", static_cast<unsigned long long>(below(1000)));
                        key(3, "favorited");
                        out_ += "false\n";
                });
                out_ += ",\n";
                key(1, "search_metadata");
                out_ += "{\n";
                key(2, "completed_in");
                out_ += "0.087,\n";
                key(2, "count");
                out_ += "100\n";
                indent(1);
                // Closes search_metadata, then the document.
                out_ += "}\n}\n";
                return std::move(out_);
        }

        // An array of n numbers from base to base + 99999, one per line. The draws are
        // independent, so a number may repeat.
        void ids(int depth, unsigned n, uint64_t base) {
                out_ += "[\n";
                for (unsigned i = 0; i < n; i++) {
                        indent(depth + 1);
                        append_format("%llu%s\n", static_cast<unsigned long long>(base + below(100000)),
                                      i + 1 < n ? "," : "");
                }
                indent(depth);
                out_ += "]";
        }

        std::string catalog() {
                out_ = "{\n";
                key(1, "areaNames");
                out_ += "{\n";
                for (int a = 0; a < 17; a++) {
                        indent(2);
                        // The keys run from 205705993 to 205706009. The areaId values below draw
                        // from the same 17 numbers, so each names an area listed here; change the
                        // base and the count in both places.
                        append_format("\"%d\": ", 205705993 + a);
                        text(3);
                        out_ += a < 16 ? ",\n" : "\n";
                }
                indent(1);
                out_ += "},\n";
                key(1, "events");
                out_ += "{\n";
                for (int e = 0; e < kEvents; e++) {
                        // Ids are 1000 apart: 138586341, 138587341 and so on. The performances
                        // compute their eventId by the same formula.
                        unsigned id = 138586341 + 1000 * e;
                        indent(2);
                        append_format("\"%u\": {\n", id);
                        key(3, "description");
                        out_ += "null,\n";
                        key(3, "id");
                        append_format("%u,\n", id);
                        key(3, "name");
                        text(4);
                        out_ += ",\n";
                        key(3, "subTopicIds");
                        ids(3, 3, 337184269);
                        out_ += ",\n";
                        key(3, "topicIds");
                        ids(3, 2, 324846099);
                        out_ += "\n";
                        indent(2);
                        out_ += e + 1 < kEvents ? "},\n" : "}\n";
                }
                indent(1);
                out_ += "},\n";
                key(1, "performances");
                objects(1, kPerformances, [&](int p) {
                        key(3, "eventId");
                        // Picks one of the kEvents ids written above, so every performance refers
                        // to an event in the document, though some events may have none.
                        append_format("%u,\n", 138586341 + 1000 * static_cast<unsigned>(below(kEvents)));
                        key(3, "id");
                        append_format("%u,\n", 339887544 + p);
                        key(3, "logo");
                        out_ += "null,\n";
                        key(3, "prices");
                        // Nested arrays pass the depth of their own key, and their members land
                        // two levels deeper: 3 gives 5 here, and 5 gives 7 for the areas.
                        objects(3, 4, [&](int) {
                                key(5, "amount");
                                append_format("%llu,\n", static_cast<unsigned long long>(10000 + below(90000)));
                                key(5, "audienceSubCategoryId");
                                out_ += "337100890,\n";
                                key(5, "seatCategoryId");
                                // Drawn apart from the seatCategoryId values in seatCategories, so
                                // the two lists need not match.
                                append_format("%llu\n", static_cast<unsigned long long>(338937295 + below(100)));
                        });
                        out_ += ",\n";
                        key(3, "seatCategories");
                        objects(3, 4, [&](int) {
                                key(5, "areas");
                                // Five areas in each of four categories make 20 per performance,
                                // 11200 in the document.
                                objects(5, 5, [&](int) {
                                        key(7, "areaId");
                                        append_format("%llu,\n",
                                                      static_cast<unsigned long long>(205705993 + below(17)));
                                        key(7, "blockIds");
                                        out_ += "[]\n";
                                });
                                out_ += ",\n";
                                key(5, "seatCategoryId");
                                append_format("%llu\n", static_cast<unsigned long long>(338937295 + below(100)));
                        });
                        out_ += ",\n";
                        key(3, "seatMapImage");
                        out_ += "null,\n";
                        key(3, "start");
                        // Thirteen digits, past the range of 32 bits.
                        append_format("%llu,\n", static_cast<unsigned long long>(1372701600000ull + below(1u << 30)));
                        key(3, "venueCode");
                        out_ += "\"PLEYEL_PLEYEL\"\n";
                });
                out_ += "\n}\n";
                return std::move(out_);
        }

        // A ring of points walking around a start, with the 15 to 17 significant digits of measured data.
        std::string coordinates() {
                out_ = "{ \"type\": \"FeatureCollection\",\n  \"features\": [\n{\n    \"type\": \"Feature\",\n"
                       "\"properties\": { \"name\": \"Canada\" },\n"
                       "\"geometry\": {\"type\":\"Polygon\",\"coordinates\":[";
                for (int ring = 0; ring < kRings; ring++) {
                        // x starts between -140 and -60.01 and y between 42 and 81.99, in steps of
                        // 0.01. x is drawn before y.
                        double x = -140.0 + static_cast<double>(below(8000)) / 100,
                               y = 42.0 + static_cast<double>(below(4000)) / 100;
                        out_ += ring ? ",[" : "[";
                        for (int i = 0; i < 110; i++) {
                                // below(20001) gives 0 to 20000, so a step is between -0.01 and
                                // 0.01: a draw of 12500 moves x by 0.0025. Over its 110 points a
                                // ring strays at most 1.1 from its start on either axis.
                                x += (static_cast<double>(below(20001)) - 10000) / 1e6;
                                y += (static_cast<double>(below(20001)) - 10000) / 1e6;
                                // 17 significant digits are enough to read y back as the very same
                                // double; 15 may round x.
                                append_format("%s[%.15g,%.17g]", i ? "," : "", x, y);
                        }
                        out_ += "]";
                }
                // Closes the coordinates, the geometry and the feature, then the features array
                // and the document, matching what the opening string left open.
                out_ += "]}}\n]\n}\n";
                return std::move(out_);
        }
};

} // namespace bench
