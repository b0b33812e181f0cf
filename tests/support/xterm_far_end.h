// xterm as the far end of the line, for tests: a private Xvfb display, an
// xterm in VT420 mode on a pseudo-terminal whose other side the test holds,
// bytes written into it, and its screen read back cell by cell with
// renditions, cursor and modes.
//
// The screen comes back through xterm's printer: the test asks for a print of
// the screen (Media Copy) with attributes, xterm pipes it to a small shell
// command that leaves it in a file, and an inotify event says when the file is
// complete. Cursor, pending wrap and current rendition come from the cursor
// information report, the page size from the window size report, and modes
// from mode reports. Only the processes started here are ever stopped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace xtermfe {

// Rendition bits as the cursor information report carries them.
enum : uint8_t {
    kBold = 0x01,
    kUnderline = 0x02,
    kBlink = 0x04,
    kReverse = 0x08,
};

struct Cell {
    uint8_t ch = ' '; // the glyph's code (xterm keeps bytes 0x80-0xFF as Latin-1)
    uint8_t rendition = 0;
    bool operator==(const Cell&) const = default;
};

struct Screen {
    unsigned rows = 0, columns = 0;
    std::vector<Cell> cells;                  // rows x columns
    unsigned cursorRow = 0, cursorColumn = 0; // zero-based
    bool wrapPending = false;
    bool cursorVisible = true;
    bool autowrap = true;
    bool keyboardLocked = false;
    uint8_t rendition = 0; // applies to the next character

    const Cell& At(unsigned row, unsigned column) const;
    std::string Dump() const; // the same layout as the screen model's dump
};

// The programs that are not installed, or "" when xterm and Xvfb both are.
std::string MissingPrograms();

// Reads what xterm's printer wrote for a page (one line per row, attributes
// printed) into screen, whose columns must be set; its rows become the
// print's lines, its cells those of the print. Cursor and modes are left
// alone. False with the reason in *error.
bool ParsePrint(std::string_view printed, Screen* screen, std::string* error);

class XtermFarEnd {
  public:
    XtermFarEnd() = default;
    ~XtermFarEnd() { Stop(); }
    XtermFarEnd(const XtermFarEnd&) = delete;
    XtermFarEnd& operator=(const XtermFarEnd&) = delete;

    // Each returns false with the reason, and the programs' logs when they
    // say something, in *error.
    bool Start(std::string* error);
    // Back to the state a case starts from: a 24 x 80 page, erased, cursor
    // home and visible, autowrap on, no renditions, keyboard unlocked.
    bool Reset(std::string* error);
    bool Write(std::string_view bytes, std::string* error);
    bool Read(Screen* screen, std::string* error);
    // Ends xterm and Xvfb (only those two) and removes the work directory.
    void Stop();

  private:
    bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log, pid_t* pid, std::string* error);
    bool ReadMore(int timeoutMs, std::string* error); // appends to input_
    bool NextReply(std::string* reply, std::string* error);
    bool NextLine(std::string* line, std::string* error);
    bool WaitForPrint(std::string* error);
    bool PageSize(unsigned* rows, unsigned* columns, std::string* error);
    bool Fail(std::string* error, const std::string& what); // adds the logs; returns false

    std::string dir_;
    pid_t xvfb_ = -1, xterm_ = -1;
    int master_ = -1;
    int inotify_ = -1;
    std::string display_;
    std::string input_; // bytes xterm sent that no reply has taken yet
};

} // namespace xtermfe
