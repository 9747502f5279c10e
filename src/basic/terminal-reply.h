// Parsers of the replies terminals send to queries: cursor-position reports and the default background
// color. Fed one byte at a time, they skip whatever else arrives.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "hexdecoct.h"

// The cursor-position report ESC '[' ROW ';' COLUMN 'R'; its state carries over between reads.
class CursorReportParser {
      public:
        unsigned row = 0, column = 0;

        // Takes one byte; true when it completed a report.
        bool feed(char c) {
                switch (state_) {
                case State::Scanning:
                        if (c == '\033')
                                enter(State::Escape);
                        return false;
                case State::Escape:
                        if (c == '[')
                                state_ = State::Row;
                        else
                                enter(State::Scanning);
                        return false;
                case State::Row:
                        if (c == ';') {
                                if (row > 0)
                                        state_ = State::Column;
                                else
                                        enter(State::Scanning);
                        } else if (!add_digit(&row, c))
                                enter(State::Scanning);
                        return false;
                case State::Column:
                        if (c == 'R') {
                                bool complete = column > 0;
                                state_ = State::Scanning;
                                if (!complete)
                                        row = column = 0;
                                return complete;
                        }
                        if (!add_digit(&column, c))
                                enter(State::Scanning);
                        return false;
                }
                return false;
        }

        void reset() { enter(State::Scanning); }

      private:
        enum class State { Scanning, Escape, Row, Column } state_ = State::Scanning;

        void enter(State s) {
                state_ = s;
                row = column = 0;
        }

        static bool add_digit(unsigned *v, char c) {
                if (c < '0' || c > '9')
                        return false;
                unsigned d = c - '0';
                if (*v > (UINT_MAX - d) / 10)
                        return false;
                *v = *v * 10 + d;
                return true;
        }
};

// The reply to the OSC 11 query, ESC "]11;rgb:" RED "/" GREEN "/" BLUE, ended by BEL or ESC "\";
// its state carries over between reads.
class BackgroundColorParser {
      public:
        // Takes one byte; true when it completed a reply.
        bool feed(char c) {
                static constexpr char prefix[] = "]11;rgb:";
                switch (state_) {
                case State::Text:
                        if (c == '\033')
                                enter(State::Escape);
                        return false;
                case State::Escape:
                case State::Prefix:
                        if (c != prefix[prefix_pos_]) {
                                enter(State::Text);
                                return false;
                        }
                        state_ = State::Prefix;
                        if (prefix[++prefix_pos_] == 0)
                                state_ = State::Red;
                        return false;
                case State::Red:
                case State::Green:
                        if (c == '/') {
                                if (digits_[component()] == 0)
                                        enter(State::Text);
                                else
                                        state_ = state_ == State::Red ? State::Green : State::Blue;
                        } else if (!add_digit(c))
                                enter(State::Text);
                        return false;
                case State::Blue:
                        if (c == '\007' || c == '\033') {
                                if (digits_[2] == 0)
                                        enter(State::Text);
                                else if (c == '\033')
                                        state_ = State::Terminator;
                                else
                                        return true;
                        } else if (!add_digit(c))
                                enter(State::Text);
                        return false;
                case State::Terminator:
                        if (c == '\\')
                                return true;
                        enter(c == ']' ? State::Escape : State::Text);
                        return false;
                }
                return false;
        }

        // Component i within 0..1: "ff" and "ffff" both are full intensity.
        double value(size_t i) const {
                return static_cast<double>(values_[i]) / static_cast<double>((UINT64_C(1) << (4 * digits_[i])) - 1);
        }

      private:
        enum class State { Text, Escape, Prefix, Red, Green, Blue, Terminator } state_ = State::Text;
        size_t prefix_pos_ = 0;
        uint32_t values_[3] = {};
        unsigned digits_[3] = {};

        size_t component() const { return state_ == State::Red ? 0 : state_ == State::Green ? 1 : 2; }

        void enter(State s) {
                state_ = s;
                prefix_pos_ = 0;
                for (size_t i = 0; i < 3; i++)
                        values_[i] = digits_[i] = 0;
        }

        bool add_digit(char c) {
                int d = unhexchar(c);
                size_t i = component();
                if (d < 0 || digits_[i] >= 8)
                        return false;
                values_[i] = values_[i] << 4 | static_cast<uint32_t>(d);
                digits_[i]++;
                return true;
        }
};
