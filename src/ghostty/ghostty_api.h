// Our own declarations of the part of libghostty-vt's C interface that this
// program calls; the library ships no header. Names, values and layouts
// follow the library's, and tests/ghostty/layout_test.cpp holds every
// structure here against the layout the library reports at run time.
//
// Every call goes to one terminal from one thread (its actor); none of these
// functions may be called with a terminal another thread is using.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct GhosttyTerminalImpl* GhosttyTerminal;
typedef struct GhosttyFormatterImpl* GhosttyFormatter;
// Never defined here: a null allocator selects the library's default one.
typedef struct GhosttyAllocator GhosttyAllocator;

// Result codes: 0 success, -1 out of memory, -2 invalid value, -3 out of
// space, -4 no value. Kept as a plain integer so an unknown code stays
// representable.
typedef int32_t GhosttyResult;

enum GhosttyTerminalOption : int {
  GHOSTTY_TERMINAL_OPT_USERDATA = 0,
  GHOSTTY_TERMINAL_OPT_WRITE_PTY = 1,
  GHOSTTY_TERMINAL_OPT_TITLE_CHANGED = 5,
  GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT = 15,  // uint64_t: bytes of images kept, 0 for none
  GHOSTTY_TERMINAL_OPT_APC_MAX_BYTES_KITTY = 20,        // size_t: bytes of one kitty graphics sequence kept
};

enum GhosttyTerminalData : int {
  GHOSTTY_TERMINAL_DATA_COLS = 1,                        // uint16_t
  GHOSTTY_TERMINAL_DATA_ROWS = 2,                        // uint16_t
  GHOSTTY_TERMINAL_DATA_CURSOR_X = 3,                    // uint16_t
  GHOSTTY_TERMINAL_DATA_CURSOR_Y = 4,                    // uint16_t
  GHOSTTY_TERMINAL_DATA_CURSOR_PENDING_WRAP = 5,         // bool
  GHOSTTY_TERMINAL_DATA_ACTIVE_SCREEN = 6,               // GhosttyTerminalScreen
  GHOSTTY_TERMINAL_DATA_TITLE = 12,                      // GhosttyString
  GHOSTTY_TERMINAL_DATA_TOTAL_ROWS = 14,                 // size_t
  GHOSTTY_TERMINAL_DATA_KITTY_IMAGE_STORAGE_LIMIT = 26,  // uint64_t
};

enum GhosttyTerminalScreen : int {
  GHOSTTY_TERMINAL_SCREEN_PRIMARY = 0,
  GHOSTTY_TERMINAL_SCREEN_ALTERNATE = 1,
};

// A mode's number, bit 15 set for an ANSI mode and clear for a DEC private
// one.
enum GhosttyMode : uint16_t {
  GHOSTTY_MODE_132_COLUMN = 3,          // DECCOLM
  GHOSTTY_MODE_ORIGIN = 6,              // DECOM
  GHOSTTY_MODE_ENABLE_MODE_3 = 40,      // whether DECCOLM may switch the column count
  GHOSTTY_MODE_ALT_SCREEN_LEGACY = 47,  // the switch of screens that neither clears nor saves
};

enum GhosttyPointTag : int {
  GHOSTTY_POINT_TAG_ACTIVE = 0,  // row 0 is the top of the visible screen
  GHOSTTY_POINT_TAG_SCREEN = 2,  // row 0 is the oldest row kept in the scrollback
};

enum GhosttyFormatterFormat : int {
  GHOSTTY_FORMATTER_FORMAT_PLAIN = 0,
  GHOSTTY_FORMATTER_FORMAT_VT = 1,
};

typedef void (*GhosttyTerminalWritePtyFn)(GhosttyTerminal terminal, void* userdata, const uint8_t* data, size_t len);
typedef void (*GhosttyTerminalTitleChangedFn)(GhosttyTerminal terminal, void* userdata);

struct GhosttyTerminalOptions {
  uint16_t cols;
  uint16_t rows;
  size_t max_scrollback;
};

// A byte view owned by the library, valid until the terminal changes.
struct GhosttyString {
  const uint8_t* ptr;
  size_t len;
};

struct GhosttyPointCoordinate {
  uint16_t x;
  uint32_t y;
};

union GhosttyPointValue {
  GhosttyPointCoordinate coordinate;
  uint64_t padding[2];  // the library reserves 16 bytes for the value
};

struct GhosttyPoint {
  GhosttyPointTag tag;
  GhosttyPointValue value;
};

// Versioned: `size` must hold sizeof(GhosttyGridRef) before the library
// fills it.
struct GhosttyGridRef {
  size_t size;
  void* node;
  uint16_t x;
  uint16_t y;
};

struct GhosttySelection {
  size_t size;
  GhosttyGridRef start;
  GhosttyGridRef end;
  bool rectangle;
};

struct GhosttyFormatterScreenExtra {
  size_t size;
  bool cursor;
  bool style;
  bool hyperlink;
  bool protection;
  bool kitty_keyboard;
  bool charsets;
};

struct GhosttyFormatterTerminalExtra {
  size_t size;
  bool palette;
  bool modes;
  bool scrolling_region;
  bool tabstops;
  bool pwd;
  bool keyboard;
  GhosttyFormatterScreenExtra screen;
};

struct GhosttyFormatterTerminalOptions {
  size_t size;
  GhosttyFormatterFormat emit;
  bool unwrap;
  bool trim;
  GhosttyFormatterTerminalExtra extra;
  const GhosttySelection* selection;  // null: the whole screen
};

GhosttyResult ghostty_terminal_new(const GhosttyAllocator* allocator, GhosttyTerminal* out_terminal,
                                   GhosttyTerminalOptions options);
void ghostty_terminal_free(GhosttyTerminal terminal);
// For the callback options `value` is the function pointer itself, for the
// user data the pointer itself, for a number a pointer to it.
GhosttyResult ghostty_terminal_set(GhosttyTerminal terminal, GhosttyTerminalOption option, const void* value);
void ghostty_terminal_vt_write(GhosttyTerminal terminal, const uint8_t* data, size_t len);
GhosttyResult ghostty_terminal_resize(GhosttyTerminal terminal, uint16_t cols, uint16_t rows, uint32_t cell_width_px,
                                      uint32_t cell_height_px);
GhosttyResult ghostty_terminal_get(GhosttyTerminal terminal, GhosttyTerminalData data, void* out);
// Only the mode's setting: nothing else of the terminal changes.
GhosttyResult ghostty_terminal_mode_get(GhosttyTerminal terminal, GhosttyMode mode, bool* out_value);
GhosttyResult ghostty_terminal_mode_set(GhosttyTerminal terminal, GhosttyMode mode, bool value);
GhosttyResult ghostty_terminal_grid_ref(GhosttyTerminal terminal, GhosttyPoint point, GhosttyGridRef* out_ref);
// The code points of a cell, its character first: as many as fit in
// `buf_len`, their count in `out_len`; with too little room, -3 and the
// count needed.
GhosttyResult ghostty_grid_ref_graphemes(const GhosttyGridRef* ref, uint32_t* buf, size_t buf_len, size_t* out_len);

GhosttyResult ghostty_formatter_terminal_new(const GhosttyAllocator* allocator, GhosttyFormatter* out_formatter,
                                             GhosttyTerminal terminal, GhosttyFormatterTerminalOptions options);
GhosttyResult ghostty_formatter_format_buf(GhosttyFormatter formatter, uint8_t* buf, size_t buf_len,
                                           size_t* out_written);
GhosttyResult ghostty_formatter_format_alloc(GhosttyFormatter formatter, const GhosttyAllocator* allocator,
                                             uint8_t** out_ptr, size_t* out_len);
void ghostty_formatter_free(GhosttyFormatter formatter);
// Not libc's free: the length must be the one the buffer came with.
void ghostty_free(const GhosttyAllocator* allocator, uint8_t* ptr, size_t len);

// Every structure's size and field offsets, as JSON owned by the library.
const char* ghostty_type_json(void);

}  // extern "C"

// The result for an output buffer too small, which some calls answer with
// the size needed.
inline constexpr GhosttyResult GHOSTTY_OUT_OF_SPACE = -3;
