/*
 * Keeps one table of sessions under one mutex. An entry begins attached, SetDetached flips it and
 * stamps the time, and List turns the stamp into an age that ListingText prints. Attach calls the
 * session's TakeUp with the mutex still held, so Remove cannot finish in between and the session
 * pointer stays good for the call.
 */
#include "detached.h"

#include "linepd.h"

#include <algorithm>

namespace host {

std::string ListingText(const std::vector<SessionListing>& sessions) {
    std::string text;
    for (const SessionListing& s : sessions) {
        // Whole seconds, rounded down, padded to 16 characters: 12345 ms gives "detached 12 s", 13
        // characters and 3 blanks. A longer state is kept whole, because the new size is at least
        // its own length.
        std::string state =
            s.fDetached ? "detached " + std::to_string(s.DetachedForMs / 1000) + " s" : "attached";
        state.resize(std::max<size_t>(state.size(), 16), ' ');
        text += "  " + s.Name + "  " + state + "  " + s.Program + "\r\n";
    }
    return text;
}

void SessionRegistry::Add(const std::string& name, uid_t owner, bool fOwnerKnown,
                          const std::string& program, Attachable* session) {
    // Copied before the lock: every new connection waits for it.
    Entry entry{name, owner, fOwnerKnown, program, session};
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

void SessionRegistry::Remove(Attachable* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.Session == session; }),
                   entries_.end());
}

void SessionRegistry::SetDetached(Attachable* session, bool fDetached, uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_)
        if (e.Session == session) {
            e.fDetached = fDetached;
            e.DetachedAtMs = nowMs;
        }
}

std::vector<SessionListing> SessionRegistry::List(uid_t owner, uint64_t nowMs,
                                                  bool fDetachedOnly) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SessionListing> list;
    // Two passes put the detached sessions first without a sort. A nowMs that is not after the
    // stamp gives an age of 0 instead of a huge unsigned difference.
    for (bool fDetached : {true, false}) {
        if (!fDetached && fDetachedOnly)
            break;
        for (const Entry& e : entries_)
            if (e.fOwnerKnown && e.Owner == owner && e.fDetached == fDetached)
                list.push_back(SessionListing{
                    e.Name, e.Program, e.fDetached,
                    fDetached && nowMs > e.DetachedAtMs ? nowMs - e.DetachedAtMs : 0});
    }
    return list;
}

bool SessionRegistry::HasSessions(uid_t owner) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.fOwnerKnown && e.Owner == owner; });
}

AttachResult SessionRegistry::Attach(const std::string& name, uid_t owner,
                                     std::unique_ptr<Line>& line, LineSize size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first match settles the result: if its session refuses, the answer is Ending and no
    // later entry of that name is tried.
    for (Entry& e : entries_) {
        if (e.Name != name || !e.fOwnerKnown || e.Owner != owner)
            continue;
        return e.Session->TakeUp(line, size) ? AttachResult::Done : AttachResult::Ending;
    }
    return AttachResult::NoSuchSession;
}

} // namespace host
