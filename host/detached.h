// The listener's sessions by name, so that a later connection can take one
// up again: whose each is, which have lost their line, and the hand-over of
// a new line to one of them. A session is found only by its own user; a
// name alone finds nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace host {

class Line;

// The terminal size a new line's client said it has (0: not said).
struct LineSize {
    unsigned Columns = 0, Rows = 0;
};

// A session that can be given a new line.
class Attachable {
  public:
    virtual ~Attachable() = default;
    // Makes line the session's line: a detached session takes it up, an
    // attached one closes its current line first (which gets the driver's
    // teardown). False, with line left to the caller, when the session is
    // ending and takes no line any more.
    virtual bool TakeUp(std::unique_ptr<Line>& line, LineSize size) = 0;
};

// One session as a listing shows it to its user.
struct SessionListing {
    std::string Name;
    std::string Program;
    bool fDetached = false;
    uint64_t DetachedForMs = 0; // how long it has been without a line
};

// "  3  detached 12 s  /bin/sh" or "  3  attached     /bin/sh", one per
// line ending in CR LF (the line may be a terminal in raw mode).
std::string ListingText(const std::vector<SessionListing>& sessions);

enum class AttachResult {
    Done,          // the session has the line
    NoSuchSession, // no session of that name belongs to the user
    Ending,        // it is ending and takes no line
};

class SessionRegistry {
  public:
    // owner is the user the session's first peer belonged to; a session
    // whose owner is not known (fOwnerKnown false) is never listed or found.
    void Add(const std::string& name, uid_t owner, bool fOwnerKnown, const std::string& program,
             Attachable* session);
    // Before the session goes: no hand-over reaches it afterwards.
    void Remove(Attachable* session);
    void SetDetached(Attachable* session, bool fDetached, uint64_t nowMs);

    // The sessions of owner, detached ones first, in the order they came;
    // with fDetachedOnly, the detached ones alone.
    std::vector<SessionListing> List(uid_t owner, uint64_t nowMs, bool fDetachedOnly = false) const;
    // Whether owner has a session at all: asked for every connection, so it
    // copies nothing (a listener may hold thousands of sessions).
    bool HasSessions(uid_t owner) const;
    // Hands line to owner's session name (a detached one takes it up, an
    // attached one is taken over). The line stays with the caller unless
    // the result is Done.
    AttachResult Attach(const std::string& name, uid_t owner, std::unique_ptr<Line>& line,
                        LineSize size);

  private:
    struct Entry {
        std::string Name;
        uid_t Owner;
        bool fOwnerKnown;
        std::string Program;
        Attachable* Session;
        bool fDetached = false;
        uint64_t DetachedAtMs = 0;
    };
    mutable std::mutex mutex_; // entries_; held across TakeUp, which only hands over
    std::vector<Entry> entries_;
};

} // namespace host
