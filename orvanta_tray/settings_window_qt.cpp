// The settings window on Qt; see settings_window_qt.h.
//
// The widgets are made in the order they are shown, page by page, so that
// Qt's tab order (the order of creation) is the reading order. Every line
// has its label as buddy and accessible name, Enter saves (Save is the
// default button) and Escape cancels (QDialog's own).
#include "settings_window_qt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "json.h"
#include "orvanta_names.h"
#include "platform.h"
#include "requests.h"
#include "settings_file.h"
#include "settings_form.h"

namespace orvanta_tray {

namespace {

namespace fs = std::filesystem;

// The highest camera index the camera list offers besides the one the
// settings name.
constexpr int LISTED_CAMERAS = 4;
// A picture older than this is no longer live: the agent has stopped.
constexpr std::int64_t PREVIEW_STALE_SECONDS = 10;

QString qt_text(const std::string& text) { return QString::fromStdString(text); }
std::string std_text(const QString& text) { return text.toStdString(); }
QString qt_path(const fs::path& path) { return qt_text(platform::path_to_utf8(path)); }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The camera's picture with the parts that count as motion and the mask
// drawn over it; rectangles dragged on it with the mouse become parts of the
// mask that are ignored.
class PreviewView : public QWidget {
 public:
  explicit PreviewView(QWidget* parent) : QWidget(parent) {
    setObjectName("preview");
    setAccessibleName("Camera picture");
    setMinimumSize(320, 240);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setCursor(Qt::CrossCursor);
  }

  QSize sizeHint() const override { return {320, 240}; }

  void show_preview(QImage picture, PreviewFigures figures) {
    picture_ = std::move(picture);
    figures_ = std::move(figures);
    if (!mask_.isNull() && mask_.size() != picture_.size()) {
      // A mask made for another picture size still covers the same parts.
      mask_ = mask_.scaled(picture_.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    }
    update();
  }

  bool has_picture() const { return !picture_.isNull(); }
  const PreviewFigures& figures() const { return figures_; }

  void allow_mask(bool allowed) { mask_allowed_ = allowed; }
  void set_mask(QImage mask) {
    mask_ = mask.convertToFormat(QImage::Format_Grayscale8);
    update();
  }
  // The mask drawn: the picture's size, white watched, black ignored; null
  // while none was loaded or drawn.
  const QImage& mask() const { return mask_; }
  bool mask_changed() const { return mask_changed_; }
  void clear_mask() {
    mask_changed_ = mask_changed_ || !mask_.isNull();
    mask_ = QImage();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(40, 40, 40));
    if (picture_.isNull()) {
      painter.setPen(Qt::white);
      painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                       "The camera's picture shows here while the agent runs.");
      return;
    }
    const QRect area = picture_area();
    painter.drawImage(area, picture_);
    const double scale = static_cast<double>(area.width()) / picture_.width();
    const auto on_screen = [&](const QRect& in_picture) {
      return QRectF(area.left() + in_picture.left() * scale, area.top() + in_picture.top() * scale,
                    in_picture.width() * scale, in_picture.height() * scale);
    };
    if (!mask_.isNull()) {
      QImage shade(mask_.size(), QImage::Format_ARGB32);
      shade.fill(Qt::transparent);
      for (int y = 0; y < mask_.height(); ++y) {
        const uchar* row = mask_.constScanLine(y);
        auto* shaded = reinterpret_cast<QRgb*>(shade.scanLine(y));
        for (int x = 0; x < mask_.width(); ++x) {
          if (row[x] < 128) shaded[x] = qRgba(0, 0, 0, 170);
        }
      }
      painter.drawImage(area, shade);
    }
    painter.setPen(QPen(QColor(255, 60, 60), 2));
    for (const QRect& box : figures_.boxes) painter.drawRect(on_screen(box));
    if (drag_start_) {
      painter.setPen(QPen(Qt::yellow, 1, Qt::DashLine));
      painter.drawRect(on_screen(dragged_));
    }
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || picture_.isNull() || !mask_allowed_) return;
    drag_start_ = to_picture(event->position().toPoint());
    dragged_ = QRect(*drag_start_, QSize(1, 1));
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    if (!drag_start_) return;
    dragged_ = QRect(*drag_start_, to_picture(event->position().toPoint())).normalized();
    update();
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!drag_start_ || event->button() != Qt::LeftButton) return;
    dragged_ = QRect(*drag_start_, to_picture(event->position().toPoint())).normalized();
    drag_start_.reset();
    if (mask_.isNull()) {
      mask_ = QImage(picture_.size(), QImage::Format_Grayscale8);
      mask_.fill(Qt::white);
    }
    QPainter painter(&mask_);
    painter.fillRect(dragged_, Qt::black);
    mask_changed_ = true;
    update();
  }

 private:
  // Where the picture is drawn: as large as fits, its shape kept, centred.
  QRect picture_area() const {
    const QSize fitted = picture_.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
  }

  QPoint to_picture(QPoint point) const {
    const QRect area = picture_area();
    const double scale = static_cast<double>(picture_.width()) / std::max(1, area.width());
    const int x = static_cast<int>((point.x() - area.left()) * scale);
    const int y = static_cast<int>((point.y() - area.top()) * scale);
    return {std::clamp(x, 0, picture_.width() - 1), std::clamp(y, 0, picture_.height() - 1)};
  }

  QImage picture_;
  PreviewFigures figures_;
  QImage mask_;
  bool mask_allowed_ = false;
  bool mask_changed_ = false;
  std::optional<QPoint> drag_start_;
  QRect dragged_;
};

class SettingsWindow : public QDialog {
 public:
  SettingsWindow(SettingsWindowSetup setup, QWidget* parent)
      : QDialog(parent),
        setup_(std::move(setup)),
        form_(load_settings_form(setup_.agent_folder / orvanta::names::CONFIG_FILE)) {
    setObjectName("settings_window");
    setWindowTitle("Orvanta settings");
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    if (!form_.read_error.empty()) {
      auto* unread = new QLabel(qt_text("The settings file could not be read (" + form_.read_error +
                                        "). These are the defaults; Save writes them as shown."));
      unread->setObjectName("read_error");
      unread->setWordWrap(true);
      layout->addWidget(unread);
    }
    tabs_ = new QTabWidget;
    layout->addWidget(tabs_);
    add_upload_page();
    add_camera_page();
    add_motion_page();
    add_clips_page();

    auto* buttons = new QDialogButtonBox;
    QPushButton* save = buttons->addButton("Save", QDialogButtonBox::AcceptRole);
    save->setObjectName("save");
    QPushButton* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    cancel->setObjectName("cancel");
    connect(save, &QPushButton::clicked, this, [this] { on_save(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Enter saves wherever the focus is: no other button takes it, and Save
    // is made the default once it is in the window, so that the window
    // knows it as its own.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);
    save->setDefault(true);

    connect(&request_timer_, &QTimer::timeout, this, [this] { ask_for_preview(); });
    request_timer_.start(PREVIEW_REQUEST_INTERVAL);
    connect(&read_timer_, &QTimer::timeout, this, [this] { read_preview(); });
    read_timer_.start(PREVIEW_READ_INTERVAL);
    ask_for_preview();
  }

  ~SettingsWindow() override {
    if (check_) {
      check_->disconnect(this);
      check_->kill();
      check_->waitForFinished();
    }
  }

 private:
  struct FieldWidgets {
    QLineEdit* line = nullptr;
    QCheckBox* check = nullptr;
    QLabel* problem = nullptr;
    int page = 0;
  };

  QFormLayout* new_page(FormPage page, QWidget* content = nullptr) {
    auto* widget = new QWidget;
    auto* fields = new QFormLayout;
    if (content) {
      auto* row = new QHBoxLayout(widget);
      row->addWidget(content);
      row->addLayout(fields, 1);
    } else {
      widget->setLayout(fields);
    }
    tabs_->addTab(widget, qt_text(page_title(page)));
    return fields;
  }

  // A field's row: its label, its line or box, what follows it (`beside`),
  // and a line below for its problem.
  void add_field(QFormLayout* fields, const FormField& field, QWidget* beside = nullptr) {
    FieldWidgets& widgets = widgets_[field.name];
    widgets.page = tabs_->count() - 1;
    const QString label = qt_text(field.label);
    if (field.input == FieldInput::check) {
      widgets.check = new QCheckBox(label);
      widgets.check->setObjectName(qt_text(field.name));
      widgets.check->setChecked(field_checked(form_, field.name));
      fields->addRow(widgets.check);
      return;
    }
    auto* cell = new QWidget;
    auto* column = new QVBoxLayout(cell);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    widgets.line = new QLineEdit(qt_text(form_.values[field.name]));
    widgets.line->setObjectName(qt_text(field.name));
    widgets.line->setAccessibleName(label);
    if (field.name == "pc_id") widgets.line->setPlaceholderText(qt_text(platform::computer_name()));
    if (field.setting && std::holds_alternative<std::monostate>(field.setting->default_value)) {
      widgets.line->setPlaceholderText("not set");
    }
    row->addWidget(widgets.line, 1);
    if (field.input == FieldInput::secret) {
      QLineEdit* line = widgets.line;
      line->setEchoMode(QLineEdit::Password);
      auto* show = new QCheckBox("Show");
      show->setObjectName(qt_text(field.name + "_show"));
      show->setAccessibleName("Show " + label);
      connect(show, &QCheckBox::toggled, line,
              [line](bool shown) { line->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });
      row->addWidget(show);
    }
    if (beside) row->addWidget(beside);
    widgets.problem = new QLabel;
    widgets.problem->setObjectName(qt_text(field.name + "_problem"));
    widgets.problem->setStyleSheet("color: #b00020");
    widgets.problem->setWordWrap(true);
    widgets.problem->hide();
    column->addWidget(widgets.problem);
    auto* caption = new QLabel(label + ":");
    caption->setBuddy(widgets.line);
    fields->addRow(caption, cell);
  }

  void add_page_fields(QFormLayout* fields, FormPage page) {
    for (const FormField& field : settings_form_fields()) {
      if (field.page == page) add_field(fields, field);
    }
  }

  void add_upload_page() {
    QFormLayout* fields = new_page(FormPage::upload);
    add_page_fields(fields, FormPage::upload);
    test_upload_ = new QPushButton("Test upload");
    test_upload_->setObjectName("test_upload");
    test_answer_ = new QLabel;
    test_answer_->setObjectName("test_upload_answer");
    test_answer_->setWordWrap(true);
    test_answer_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connect(test_upload_, &QPushButton::clicked, this, [this] { on_test_upload(); });
    fields->addRow(test_upload_, test_answer_);
  }

  void add_camera_page() {
    QFormLayout* fields = new_page(FormPage::camera);
    camera_choice_ = new QComboBox;
    camera_choice_->setObjectName("camera_choice");
    camera_choice_->setAccessibleName("Camera");
    const int index = std::atoi(form_.values["camera_index"].c_str());
    for (int listed = 0; listed < std::max(LISTED_CAMERAS, index + 1); ++listed) {
      if (listed < LISTED_CAMERAS || listed == index) camera_choice_->addItem(QString("Camera %1").arg(listed), listed);
    }
    camera_choice_->addItem("Network camera", -1);
    camera_choice_->setCurrentIndex(camera_choice_->findData(form_.network_camera ? -1 : index));
    auto* caption = new QLabel("Camera:");
    caption->setBuddy(camera_choice_);
    fields->addRow(caption, camera_choice_);
    widgets_["camera_index"].page = tabs_->count() - 1;
    for (const FormField& field : settings_form_fields()) {
      if (field.page == FormPage::camera && field.name != "camera_index") add_field(fields, field);
    }
    const auto follow_choice = [this] {
      const bool network = camera_choice_->currentData().toInt() < 0;
      for (const char* name : {orvanta::CAMERA_URL_SETTING, CAMERA_USER_FIELD, CAMERA_PASSWORD_FIELD}) {
        if (QLineEdit* line = widgets_[name].line) line->setEnabled(network);
      }
    };
    connect(camera_choice_, &QComboBox::currentIndexChanged, this, follow_choice);
    follow_choice();
  }

  void add_motion_page() {
    auto* picture = new QWidget;
    auto* column = new QVBoxLayout(picture);
    column->setContentsMargins(0, 0, 0, 0);
    preview_ = new PreviewView(picture);
    column->addWidget(preview_, 1);
    const bool mask_setting = find_form_field("motion_mask") != nullptr;
    preview_->allow_mask(mask_setting);
    if (mask_setting) {
      auto* hint = new QLabel("Drag on the picture to mark parts to ignore.");
      hint->setWordWrap(true);
      auto* clear = new QPushButton("Clear mask");
      clear->setObjectName("clear_mask");
      connect(clear, &QPushButton::clicked, this, [this] { preview_->clear_mask(); });
      auto* row = new QHBoxLayout;
      row->addWidget(hint, 1);
      row->addWidget(clear);
      column->addLayout(row);
      load_mask();
    }
    QFormLayout* fields = new_page(FormPage::motion, picture);
    motion_now_ = new QLabel("now: -");
    motion_now_->setObjectName("motion_area_now");
    for (const FormField& field : settings_form_fields()) {
      if (field.page == FormPage::motion)
        add_field(fields, field, field.name == "min_motion_area" ? motion_now_ : nullptr);
    }
  }

  void add_clips_page() {
    QFormLayout* fields = new_page(FormPage::clips);
    add_page_fields(fields, FormPage::clips);
    auto* open = new QPushButton("Open clips folder");
    open->setObjectName("open_clips_folder");
    connect(open, &QPushButton::clicked, this, [this] {
      const fs::path clips = setup_.agent_folder / orvanta::names::CLIPS_FOLDER;
      std::error_code error;
      QDesktopServices::openUrl(
          QUrl::fromLocalFile(qt_path(fs::is_directory(clips, error) ? clips : setup_.agent_folder)));
    });
    fields->addRow(open);
  }

  // The mask the settings name, shown until one is drawn.
  void load_mask() {
    const std::string named = form_.values["motion_mask"];
    if (named.empty()) return;
    const fs::path path = setup_.agent_folder / platform::utf8_to_path(named);
    QImage mask(qt_path(path));
    if (!mask.isNull()) preview_->set_mask(std::move(mask));
  }

  // What the widgets hold, into the form.
  void collect() {
    for (const auto& [name, widgets] : widgets_) {
      if (widgets.line) form_.values[name] = std_text(widgets.line->text());
      if (widgets.check) set_field_checked(form_, name, widgets.check->isChecked());
    }
    const int camera = camera_choice_->currentData().toInt();
    form_.network_camera = camera < 0;
    if (camera >= 0) form_.values["camera_index"] = std::to_string(camera);
  }

  // Shows each problem beside its field, and the first one's page, with the
  // focus in its field.
  void show_problems(const std::vector<FieldProblem>& problems) {
    for (auto& [name, widgets] : widgets_) {
      if (widgets.problem) widgets.problem->hide();
    }
    for (const FieldProblem& problem : problems) {
      FieldWidgets& widgets = widgets_[problem.field];
      if (widgets.problem) {
        widgets.problem->setText(qt_text(problem.message));
        widgets.problem->show();
        if (widgets.line) widgets.line->setAccessibleDescription(qt_text(problem.message));
      }
    }
    if (problems.empty()) return;
    const FieldWidgets& first = widgets_[problems.front().field];
    tabs_->setCurrentIndex(first.page);
    if (first.line) first.line->setFocus();
  }

  // Writes the mask drawn beside config.json and names it in the form; true
  // when the mask changed. False with `error` set when it could not be written.
  bool store_mask(std::string& error) {
    if (!preview_->mask_changed()) return false;
    const QImage& mask = preview_->mask();
    bool ignores_any = false;
    for (int y = 0; y < mask.height() && !ignores_any; ++y) {
      const uchar* row = mask.constScanLine(y);
      ignores_any = std::any_of(row, row + mask.width(), [](uchar level) { return level < 128; });
    }
    const fs::path path = setup_.agent_folder / MASK_FILE;
    if (!ignores_any) {
      form_.values["motion_mask"] = "";
      return true;
    }
    if (!mask.save(qt_path(path), "PNG")) {
      error = "the mask could not be written to " + platform::path_to_utf8(path);
      return false;
    }
    form_.values["motion_mask"] = MASK_FILE;
    return true;
  }

  void on_save() {
    collect();
    std::vector<FieldProblem> problems = check_settings_form(form_);
    show_problems(problems);
    if (!problems.empty()) return;
    std::string error;
    const bool mask_changed = store_mask(error);
    FormSave outcome;
    if (error.empty()) {
      outcome = save_settings_form(form_);
      error = outcome.error;
      show_problems(outcome.problems);
    }
    if (!error.empty()) {
      QMessageBox::warning(this, "Orvanta settings", qt_text("Could not save the settings:\n\n" + error));
      return;
    }
    if (!outcome.saved) return;
    if (setup_.saved) setup_.saved(outcome.restart_needed || mask_changed);
    accept();
  }

  void on_test_upload() {
    collect();
    const std::vector<FieldProblem> problems = check_settings_form(form_);
    show_problems(problems);
    if (!problems.empty()) {
      test_answer_->setText("Correct the values marked first.");
      return;
    }
    check_folder_ = std::make_unique<QTemporaryDir>();
    const fs::path folder = platform::utf8_to_path(std_text(check_folder_->path()));
    orvanta::Json settings = settings_of_form(form_);
    // The test upload needs no camera, and the agent may hold it: a file
    // that is not there is refused at once, where a camera is waited for.
    settings[orvanta::CAMERA_URL_SETTING] = platform::path_to_utf8(folder / "no camera.mp4");
    if (!check_folder_->isValid() ||
        orvanta::write_settings_file(folder / orvanta::names::CONFIG_FILE, settings).has_value()) {
      test_answer_->setText("No folder could be made for the test.");
      return;
    }
    test_upload_->setEnabled(false);
    test_answer_->setText("Sending a test clip...");
    check_ = new QProcess(this);
    check_->setProcessChannelMode(QProcess::MergedChannels);
    connect(check_, &QProcess::finished, this,
            [this] { finish_test(test_upload_answer(check_->readAll().toStdString())); });
    connect(check_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart)
        finish_test("orvanta_check could not be started: " + std_text(check_->errorString()));
    });
    check_->start(qt_path(setup_.check_program), {"--upload", qt_path(folder)});
  }

  void finish_test(const std::string& answer) {
    test_answer_->setText(qt_text(answer));
    test_upload_->setEnabled(true);
    check_->deleteLater();
    check_ = nullptr;
    check_folder_.reset();
  }

  void ask_for_preview() {
    orvanta::post_request(setup_.agent_folder,
                          orvanta::Request{orvanta::RequestKind::preview,
                                           static_cast<std::int64_t>(std::time(nullptr)) + PREVIEW_ASKED_FOR.count()});
  }

  void read_preview() {
    const fs::path folder = setup_.agent_folder / PREVIEW_FOLDER;
    // The figures change with every picture the agent publishes (its time
    // only once a second).
    std::string figures_text = file_text(folder / PREVIEW_FIGURES_FILE);
    const std::optional<PreviewFigures> figures = parse_preview_figures(figures_text);
    if (!figures) return;
    const std::int64_t age = static_cast<std::int64_t>(std::time(nullptr)) - figures->updated_unix;
    if (figures_text != shown_figures_) {
      QImage picture(qt_path(folder / PREVIEW_IMAGE_FILE));
      // Read between the agent's writes of the two, the picture may be of
      // another size: the next pass shows them together.
      if (picture.isNull() || picture.width() != figures->width || picture.height() != figures->height) return;
      shown_figures_ = std::move(figures_text);
      motion_now_->setText(QString("now: %1").arg(figures->motion_area));
      // What the picture shows, for those who cannot see it.
      const std::size_t parts = figures->boxes.size();
      preview_->setAccessibleDescription(QString("%1 moving %2, motion area %3")
                                             .arg(parts)
                                             .arg(parts == 1 ? "part" : "parts")
                                             .arg(figures->motion_area));
      preview_->show_preview(std::move(picture), *figures);
    }
    preview_->setToolTip(age > PREVIEW_STALE_SECONDS ? "This picture is old: the agent has stopped sending it." : "");
  }

  const SettingsWindowSetup setup_;
  SettingsForm form_;
  std::map<std::string, FieldWidgets> widgets_;
  QTabWidget* tabs_ = nullptr;
  QComboBox* camera_choice_ = nullptr;
  PreviewView* preview_ = nullptr;
  QLabel* motion_now_ = nullptr;
  QPushButton* test_upload_ = nullptr;
  QLabel* test_answer_ = nullptr;
  QProcess* check_ = nullptr;
  std::unique_ptr<QTemporaryDir> check_folder_;
  QTimer request_timer_;
  QTimer read_timer_;
  std::string shown_figures_;
};

}  // namespace

QDialog* make_settings_window(SettingsWindowSetup setup, QWidget* parent) {
  return new SettingsWindow(std::move(setup), parent);
}

std::optional<PreviewFigures> parse_preview_figures(const std::string& text) {
  const orvanta::Json json = orvanta::Json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  PreviewFigures figures;
  try {
    figures.updated_unix = json.at("updated_unix").get<std::int64_t>();
    figures.width = json.at("width").get<int>();
    figures.height = json.at("height").get<int>();
    figures.motion_area = json.at("motion_area").get<long long>();
    figures.min_motion_area = json.at("min_motion_area").get<long long>();
    for (const orvanta::Json& box : json.at("boxes")) {
      figures.boxes.emplace_back(box.at(0).get<int>(), box.at(1).get<int>(), box.at(2).get<int>(),
                                 box.at(3).get<int>());
    }
  } catch (const orvanta::Json::exception&) {
    return std::nullopt;
  }
  return figures;
}

}  // namespace orvanta_tray
