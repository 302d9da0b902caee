/*
 * Turns the app's state into a list of one-line notices and draws them as a column of strips.
 * build_banners only reads the state; draw_banners paints the list it is given, remembers one
 * clicked banner and acts on it after the loop. An action changes the app, so its effect shows in
 * the next list built and not in the strips being drawn. A dismissed announcement is remembered as
 * a fingerprint, in the app and in a file of the state folder.
 */
#include "qel-gui/screens/banners.hpp"

#include <imgui.h>

#include <algorithm>

#include "qel-core/fs.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {
namespace {

using kit::TextId;

// The result is a view into s and lives no longer than s does. Only the first search needs a
// check: once one character is not blank, the search from the end finds one too.
std::string_view trim(std::string_view s) {
  auto const b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

}  // namespace

// Sixteen hex digits, padded with zeros: 255 gives "00000000000000ff".
std::string fingerprint_text(std::uint64_t f) { return fmt::format("{:016x}", f); }

std::optional<std::string> trimmed_announcement(app::App const& app) {
  if (!app.account || !app.account->site) return std::nullopt;
  auto const t = trim(app.account->site->announcement);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<Banner> build_banners(app::App const& app) {
  std::vector<Banner> out;
  auto const& p = kit::palette();
  auto const problem = app.connection.service_state;
  // Values 0 to 5 index the texts below, so their order must follow the values of service_state; a
  // larger value gives no service banner.
  if (problem <= 5) {
    // The words of the settings' service row: one wording of each problem.
    static constexpr TextId texts[6] = {TextId::service_row_unavailable, TextId::service_row_mismatch,
                                        TextId::service_row_lost,        TextId::service_row_busy,
                                        TextId::service_row_invalid,     TextId::service_row_denied};
    // Repair stays offered while a check runs (one starts every 5 s while
    // the service cannot be used); while an installation runs there is
    // nothing to click, and never a cross that would start one.
    Banner b{std::string(app.tr(texts[problem])), std::nullopt, p[10], BannerKind::service, BannerEnd::busy};
    if (!app.connection.install_task) {
      b.action = std::string(app.tr(TextId::repair));
      b.end = BannerEnd::action;
    }
    out.push_back(std::move(b));
  }
  // Without a known `me` there is no sign-in banner, even when the session was refused.
  if (app.account && app.account->me &&
      (app.account->device_has_account || app.account->session_refused))
    out.push_back({std::string(app.tr(TextId::sign_in_expired)), std::string(app.tr(TextId::sign_in)), p[10],
                   BannerKind::sign_in, BannerEnd::action});
  if (auto a = trimmed_announcement(app)) {
    // The fingerprint is taken before the line breaks become spaces, as draw_banners does on a
    // click. Taken from the shown text, it would differ for an announcement of several lines, and
    // the dismissed banner would come back.
    if (app.dismissed_announcement != app::announcement_fingerprint(*a)) {
      std::string shown = *a;
      std::replace(shown.begin(), shown.end(), '\r', ' ');
      std::replace(shown.begin(), shown.end(), '\n', ' ');
      out.push_back({std::move(shown), std::nullopt, p[7], BannerKind::announcement, BannerEnd::cross});
    }
  }
  return out;
}

float draw_banners(app::App& app, std::vector<Banner> const& banners, float left, float right, float top) {
  auto& list = *ImGui::GetWindowDrawList();
  ImFont* font = ImGui::GetFont();
  std::optional<BannerKind> acted;
  float y = top;
  // Strips are 34 high with a gap of 6: three banners from top 100 sit at 100, 140 and 180, and
  // the function returns 220. An empty list returns top itself.
  for (std::size_t i = 0; i < banners.size(); ++i, y += 40) {
    auto const& b = banners[i];
    ImVec2 const min{left, y}, max{right, y + 34};
    list.AddRectFilled(min, max, b.colour.scaled(0.16f).imgui(), 8);
    list.AddRect(min, max, b.colour.scaled(0.45f).imgui(), 8, 0, 1.0f);
    char const* icon = b.kind == BannerKind::announcement ? "ℹ" : "⚠";
    list.AddText(font, 14, {left + 12, y + 17 - 7}, b.colour.imgui(), icon);
    // A button needs both the end `action` and a label; with the label missing, the strip gets the
    // dots instead.
    bool const labelled = b.end == BannerEnd::action && b.action;
    float const width = labelled ? font->CalcTextSizeA(13, 1e9f, 0, b.action->c_str()).x + 28 : 28;
    ImVec2 const bmin{right - 6 - width, y + 4}, bmax{right - 6, y + 30};
    // The button has the same id string in each strip; the index keeps the ids apart.
    ImGui::PushID(int(i));
    kit::Response r;
    if (labelled) {
      r = kit::flat_button_in("banner-button", bmin, bmax, *b.action, 14, false);
    } else if (b.end == BannerEnd::cross) {
      r = kit::icon_button("banner-button", bmin, bmax);
      list.AddText(font, 18, {bmin.x + 14 - 5, y + 17 - 10}, kit::muted_text_color().imgui(), "×");
      if (r.hovered) ImGui::SetTooltip("%s", std::string(app.tr(TextId::dismiss)).c_str());
    } else {
      // Three still dots: no control, and no motion that would keep the
      // window drawing while the installation waits for its prompt.
      float const cy = (bmin.y + bmax.y) / 2, cx = (bmin.x + bmax.x) / 2;
      for (int d = -1; d <= 1; ++d) list.AddCircleFilled({cx + float(d) * 6, cy}, 2, kit::muted_text_color().imgui());
    }
    ImGui::PopID();
    float const text_left = left + 34;
    kit::clipped_text(list, {text_left, y + 17 - 13 * 0.6f}, 13, kit::palette()[5], b.text,
                      bmin.x - 8 - text_left);
    if (b.kind == BannerKind::announcement && ImGui::IsMouseHoveringRect({text_left, y}, {bmin.x - 8, y + 34}))
      ImGui::SetTooltip("%s", b.text.c_str());
    if (r.clicked) acted = b.kind;
  }
  if (acted == BannerKind::service) {
    app.start_service_install();
  } else if (acted == BannerKind::sign_in) {
    // The new form replaces any dialog already open, so the busy flag and the error of an earlier
    // attempt are cleared with it.
    if (auto& a = app.account) {
      account::SignInForm form;
      if (a->me && a->me->user.email) form.email = *a->me->user.email;
      a->dialog = std::move(form);
      a->dialog_busy = false;
      a->dialog_error.reset();
    }
  } else if (acted == BannerKind::announcement) {
    // The text is read again from the app because the banner's own text has its line breaks
    // replaced and would give another fingerprint.
    if (auto a = trimmed_announcement(app)) {
      auto const f = app::announcement_fingerprint(*a);
      // Set before the file is written, and the result of the write is ignored: the banner goes
      // away in this run even if the file cannot be written.
      app.dismissed_announcement = f;
      (void)core::write_file_atomically(app.state_folder / "announcement-dismissed.txt", fingerprint_text(f));
    } else {
      app.dismissed_announcement.reset();
    }
  }
  return y;
}

}  // namespace qel::gui::screens
