// The telnet side of a TCP session (see telnet.h).
#include "host/telnet.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace host {

namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kEcho = 1, kSuppressGoAhead = 3, kNaws = 31;

} // namespace

const char kTelnetOffer[9] = {'\xff',           '\xfb', kEcho,  '\xff', '\xfb',
                              kSuppressGoAhead, '\xff', '\xfd', kNaws};

void TelnetParser::Feed(const uint8_t* p, size_t n, std::string& data, std::string& replies) {
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = p[i];
        switch (state_) {
        case State::Cr:
            state_ = State::Data;
            // CR NUL and CR LF stand for the one CR already passed on.
            if (b == 0 || b == '\n')
                break;
            [[fallthrough]];
        case State::Data:
            if (b == kIac) {
                state_ = State::Iac;
            } else {
                data += char(b);
                if (b == '\r' && fSpoken_)
                    state_ = State::Cr;
            }
            break;
        case State::Iac:
            fSpoken_ = true;
            if (b == kIac) {
                data += char(b);
                state_ = State::Data;
            } else if (b >= kWill && b <= kDont) {
                verb_ = b;
                state_ = State::Option;
            } else if (b == kSb) {
                sub_.clear();
                state_ = State::Sub;
            } else {
                state_ = State::Data; // NOP, GA, AYT, ...: nothing to do
            }
            break;
        case State::Option:
            Negotiate(verb_, b, replies);
            state_ = State::Data;
            break;
        case State::Sub:
            if (b == kIac)
                state_ = State::SubIac;
            else if (sub_.size() < 64)
                sub_ += char(b);
            break;
        case State::SubIac:
            if (b == kIac) {
                if (sub_.size() < 64)
                    sub_ += char(b);
                state_ = State::Sub;
            } else {
                // IAC SE ends it; any other command ends it as well.
                EndSub();
                state_ = b == kSe ? State::Data : State::Iac;
                if (state_ == State::Iac)
                    --i; // read that command again
            }
            break;
        }
    }
}

void TelnetParser::Negotiate(uint8_t verb, uint8_t option, std::string& replies) {
    const bool fOffered = option == kEcho || option == kSuppressGoAhead;
    if (verb == kDo && fOffered)
        return; // the answer to our WILL
    if (verb == kWill && option == kNaws)
        return; // the answer to our DO
    if (verb == kDont || verb == kWont)
        return; // a refusal needs no answer: the option stays off
    // An option the host does not do: refused once, so that no loop starts.
    const uint8_t bit = verb == kDo ? 1 : 2;
    uint8_t& refused = refused_[option % sizeof refused_];
    if (refused & bit)
        return;
    refused |= bit;
    replies += char(kIac);
    replies += char(verb == kDo ? kWont : kDont);
    replies += char(option);
}

void TelnetParser::EndSub() {
    if (sub_.size() != 5 || uint8_t(sub_[0]) != kNaws)
        return;
    const auto at = [&](size_t i) { return unsigned(uint8_t(sub_[i])); };
    unsigned columns = at(1) << 8 | at(2), rows = at(3) << 8 | at(4);
    if (!columns || !rows || (columns == columns_ && rows == rows_))
        return;
    columns_ = columns;
    rows_ = rows;
    fSizeNews_ = true;
}

bool TelnetParser::TakeWindowSize(unsigned& columns, unsigned& rows) {
    if (!fSizeNews_)
        return false;
    fSizeNews_ = false;
    columns = columns_;
    rows = rows_;
    return true;
}

void TelnetParser::Escape(const uint8_t* p, size_t n, std::string& out) {
    for (size_t i = 0; i < n; i++) {
        out += char(p[i]);
        if (p[i] == kIac)
            out += char(kIac);
    }
}

namespace {

class TelnetLine final : public Line {
  public:
    TelnetLine(std::unique_ptr<Line> inner, std::function<void(unsigned, unsigned)> onWindow)
        : inner_(std::move(inner)), onWindow_(std::move(onWindow)) {
        Write(kTelnetOffer, sizeof kTelnetOffer);
    }

    // Blocks until data bytes arrive: negotiation alone is answered and
    // read past.
    ssize_t Read(void* p, size_t n) override {
        uint8_t* out = static_cast<uint8_t*>(p);
        for (;;) {
            if (!data_.empty()) {
                size_t take = data_.size() < n ? data_.size() : n;
                data_.copy(reinterpret_cast<char*>(out), take);
                data_.erase(0, take);
                return (ssize_t)take;
            }
            uint8_t buffer[4096];
            ssize_t got = inner_->Read(buffer, sizeof buffer);
            if (got <= 0)
                return got;
            std::string replies;
            parser_.Feed(buffer, (size_t)got, data_, replies);
            if (parser_.Spoken())
                fSpoken_.store(true);
            if (!replies.empty())
                Write(replies.data(), replies.size());
            unsigned columns, rows;
            if (parser_.TakeWindowSize(columns, rows) && onWindow_)
                onWindow_(columns, rows);
        }
    }

    bool WriteAll(const void* p, size_t n) override {
        const uint8_t* bytes = static_cast<const uint8_t*>(p);
        if (!fSpoken_.load() || std::find(bytes, bytes + n, 0xFF) == bytes + n)
            return Write(p, n);
        std::string escaped;
        TelnetParser::Escape(bytes, n, escaped);
        return Write(escaped.data(), escaped.size());
    }

    void Shutdown() override { inner_->Shutdown(); }
    bool WaitReadable(unsigned timeoutMs) override {
        return !data_.empty() || inner_->WaitReadable(timeoutMs);
    }
    // Data already taken off the line is no descriptor's to tell.
    int ReadFd() const override { return data_.empty() ? inner_->ReadFd() : -1; }

  private:
    // The reader's answers and the writer's output share the line.
    bool Write(const void* p, size_t n) {
        std::lock_guard<std::mutex> lock(writeMutex_);
        return inner_->WriteAll(p, n);
    }

    std::unique_ptr<Line> inner_;
    std::function<void(unsigned, unsigned)> onWindow_;
    TelnetParser parser_; // the reading thread's
    std::atomic<bool> fSpoken_{false};
    std::string data_; // data read and not yet taken
    std::mutex writeMutex_;
};

} // namespace

std::unique_ptr<Line> MakeTelnetLine(std::unique_ptr<Line> inner,
                                     std::function<void(unsigned, unsigned)> onWindow) {
    return std::make_unique<TelnetLine>(std::move(inner), std::move(onWindow));
}

} // namespace host
