#pragma once
// What the account dialogs draw with: the panel frame and its width, the
// heading, labels, cards, buttons, mode switches and the text fields with
// their Tab order and Enter.

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-records/account.hpp"
#include "qel-gui/kit/color.hpp"
#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/texts.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/account/dialog.hpp"
#include "qel-gui/screens/account_draw.hpp"

namespace qel::gui::screens {

// What a panel reads of the account model and the App in this frame.
struct DialogContext {
  records::Me const* me = nullptr;  // none: the account views close themselves
  bool busy = false;               // a dialog action runs
  bool has_error = false;          // the last dialog action failed
  bool daily_claiming = false;
  kit::Language language = kit::Language::en;
  bool connection_running = false;
  kit::Fonts const* fonts = nullptr;          // none: the default font only
  std::optional<float> window_inner_height;   // none: not known
  // The error line under the form (redeem wording or not).
  std::function<void(bool redeem_wording)> error_line;
  // Clipboard and time, through the toolkit unless a test says otherwise.
  std::function<void(std::string const&)> set_clipboard;
  // Asks for a frame after this many seconds without input.
  std::function<void(float)> repaint_after;
  // The plan usage block under the plan's name (devices, online devices).
  // Entitlement, devices, online, width.
  std::function<void(records::Entitlement const&, std::size_t, std::size_t, float)> plan_usage;

  std::string_view tr(kit::TextId id) const { return kit::text(id, language); }
  bool is_guest() const { return me && me->user.kind == "guest"; }
};

// What the panels drew in a frame, for tests: every label, button and
// text field with its rectangle. Recording is off while the log is none.
struct DialogItem {
  enum Kind { label, button, field } kind;
  std::string id;    // button and field ids
  std::string text;  // label text, button caption, field hint
  bool enabled = true;
  bool password = false;
  ImVec2 min, max;
  bool focused = false;  // holds the kit's keyboard focus
};
extern std::vector<DialogItem>* dialog_item_log;

// Text with Unicode white space removed at both ends (a full-width space
// typed by an input method counts too).
std::string_view trimmed(std::string_view s);
// Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view utf8);

// The theme's colours of the account views.
kit::Color accent();
kit::Color on_accent();  // text on an accent fill
kit::Color red();
kit::Color amber();

// A panel of a fixed width; pair with end_panel(). Starts the panel's Tab
// order of text fields.
void begin_panel(float width);
void end_panel();
// Width left for content at the cursor.
float content_width();

void heading_text(DialogContext const& ctx, std::string_view text);
// A wrapping label at a size.
void label(std::string_view text, float size, kit::Color color, ImFont* font = nullptr);
void space(float points);

// A card: content inset 12 x 11, filled under it. Pair with end_card().
struct CardStyle {
  kit::Color fill;
  kit::Color stroke{0, 0, 0, 0};
  float spacing = 4;
};
CardStyle neutral_card();
CardStyle gold_card();
void begin_card(CardStyle const& style);
void end_card();

enum class ButtonLook { plain, primary, danger, frameless_red };
struct ButtonOptions {
  ButtonLook look = ButtonLook::plain;
  bool enabled = true;
  ImVec2 padding{14, 8};
  float size = 14;
  // Enter in the last text field presses it too (when enabled).
  bool takes_enter = false;
};
// The size the button will take.
ImVec2 button_size(std::string_view text, ButtonOptions const& o);
bool button(char const* id, std::string_view text, ButtonOptions const& o);
// The kit's compact row button at the cursor, recorded like the others.
kit::Response row_button(char const* id, std::string_view text, bool enabled = true);

// Two selectable buttons; the first stands for false.
void mode_switch(char const* id, bool& use_code, std::string_view first, std::string_view second);

// The account views' text_field in the panel's order: width <= 0 fills the
// row. Tab and Shift+Tab walk the panel's fields in drawing order. Password
// fields hide their text and cannot be copied or cut from.
void text_field(char const* id, std::string& text, std::string_view hint, float width, bool password = false);
// A check box in the kit's focus chain: Tab reaches it, Space or Enter
// flips it. Recorded as a button with its label.
void check_box(char const* id, std::string_view label, bool& checked);
// Enter was pressed in the last text field drawn so far in this panel.
bool enter_in_last_field();

// The spinner of a running action.
void busy_spinner();

// The error line: the context's, or only the spinner while busy.
void error_line(DialogContext const& ctx, bool redeem_wording);

}  // namespace qel::gui::screens
