// Cases that the differential tests and the fuzzers found, each cut down to
// the smallest input that showed the fault, replayed as plain tests.
#include "support/render_support.h"

#include "wd/common/buffer.h"
#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

namespace {

using namespace wdtest;

// The delayed flush puts the cursor back where the console wants it even
// when all output since it was asked for left in full buffers, so that no
// current buffer is left when the delay runs out.
TEST(Found, DelayedFlushAfterFullBuffersStillPutsTheCursorBack) {
    RawInstance I({.OutBufDelay = 30});
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    {
        Locks Guard(I.pWd);
        I.pWd->ConsoleCursorIndex = 0;
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        ASSERT_EQ(AppendCursorPosition(I.pWd, 5, 10), STATUS_SUCCESS);
        POUTBUF pOutBuf = I.pWd->pOutBufCurrent;
        ASSERT_NE(pOutBuf, nullptr);
        ASSERT_EQ(BufferAppendRepeat(I.pWd, '.', pOutBuf->MaxByteCount - pOutBuf->ByteCount),
                  STATUS_SUCCESS);
        ASSERT_EQ(I.pWd->pOutBufCurrent, nullptr) << "the buffer went out full";
        I.Pd.ClearRecord();
    }
    rt::AdvanceClock(30);
    EXPECT_BYTES(I.Written(), "\x1b[1;1H");
}

} // namespace
