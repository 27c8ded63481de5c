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
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "agent_status.h"
#include "camera.h"
#include "camera_list.h"
#include "json.h"
#include "orvanta_names.h"
#include "platform.h"
#include "preview_picture.h"
#include "preview_source.h"
#include "requests.h"
#include "settings_file.h"
#include "settings_form.h"
#include "text.h"

namespace orvanta_tray {

namespace {

namespace fs = std::filesystem;

// The test picture on the camera page fits this.
constexpr int TEST_PICTURE_WIDTH = 320;
constexpr int TEST_PICTURE_HEIGHT = 240;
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

bool same_camera(const orvanta::CameraSettings& one, const orvanta::CameraSettings& other) {
  return one.index == other.index && one.url == other.url;
}

// The camera as the status file names the one the agent watches: "camera 0",
// or the address with its user and password hidden.
std::string status_camera_name(const orvanta::CameraSettings& camera) {
  if (camera.url.empty()) return "camera " + std::to_string(camera.index);
  orvanta::CameraSettings address;
  address.url = camera.url;
  const std::string named = orvanta::camera_name(address);
  return named.substr(named.find(' ') + 1);
}

// The agent that runs now for this folder, by its status file: one written
// by a process that still lives and did not say it stopped.
std::optional<AgentStatus> running_agent(const fs::path& agent_folder) {
  std::optional<AgentStatus> status = read_agent_status(agent_folder / orvanta::names::STATUS_FILE);
  if (!status || status->state == AgentState::stopped || status->pid <= 0) return std::nullopt;
  if (kill(static_cast<pid_t>(status->pid), 0) != 0 && errno != EPERM) return std::nullopt;
  return status;
}

PreviewFigures window_figures(const orvanta::PreviewFigures& figures) {
  PreviewFigures shown;
  shown.updated_unix = figures.updated_unix;
  shown.width = figures.width;
  shown.height = figures.height;
  shown.motion_area = static_cast<long long>(figures.motion_area);
  shown.min_motion_area = figures.min_motion_area;
  for (const cv::Rect& box : figures.boxes) shown.boxes.emplace_back(box.x, box.y, box.width, box.height);
  return shown;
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
    message_.clear();
    picture_ = std::move(picture);
    figures_ = std::move(figures);
    if (!mask_.isNull() && mask_.size() != picture_.size()) {
      // A mask made for another picture size still covers the same parts.
      mask_ = mask_.scaled(picture_.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    }
    update();
  }

  // Said in place of a picture, which goes.
  void show_message(QString message) {
    message_ = std::move(message);
    picture_ = QImage();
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
                       message_.isEmpty() ? QString("The camera's picture shows here.") : message_);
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
  QString message_;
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
    connect(&read_timer_, &QTimer::timeout, this, [this] {
      follow_agent();
      read_preview();
    });
    read_timer_.start(PREVIEW_READ_INTERVAL);
    connect(tabs_, &QTabWidget::currentChanged, this, [this] { follow_agent(); });
    ask_for_preview();
  }

  ~SettingsWindow() override {
    // The camera goes back before the window does; what its thread posted
    // goes with the window.
    own_source_.reset();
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
    for (const CameraChoice& choice : camera_choices(orvanta::list_cameras(), index)) {
      camera_choice_->addItem(qt_text(choice.text), choice.index);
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

    test_camera_ = new QPushButton("Test");
    test_camera_->setObjectName("test_camera");
    test_camera_->setAccessibleName("Test the camera");
    camera_answer_ = new QLabel;
    camera_answer_->setObjectName("camera_test_answer");
    camera_answer_->setWordWrap(true);
    connect(test_camera_, &QPushButton::clicked, this, [this] { on_test_camera(); });
    fields->addRow(test_camera_, camera_answer_);
    camera_picture_ = new QLabel;
    camera_picture_->setObjectName("camera_test_picture");
    camera_picture_->setAccessibleName("Test picture");
    camera_picture_->setFixedSize(TEST_PICTURE_WIDTH, TEST_PICTURE_HEIGHT);
    camera_picture_->setAlignment(Qt::AlignCenter);
    fields->addRow(camera_picture_);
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

  // The picture with its figures on the motion page, and on the camera
  // page while a test waits for one.
  void show_picture(QImage picture, const PreviewFigures& figures) {
    motion_now_->setText(QString("now: %1").arg(figures.motion_area));
    // What the picture shows, for those who cannot see it.
    const std::size_t parts = figures.boxes.size();
    preview_->setAccessibleDescription(
        QString("%1 moving %2, motion area %3").arg(parts).arg(parts == 1 ? "part" : "parts").arg(figures.motion_area));
    if (testing_) {
      testing_ = false;
      camera_picture_->setPixmap(
          QPixmap::fromImage(picture.scaled(camera_picture_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
      camera_answer_->setText(qt_text(tested_name_ + " works"));
    }
    preview_->show_preview(std::move(picture), figures);
  }

  // The camera chosen on the camera page, as the agent would open it;
  // nothing for a network camera without a usable address.
  std::optional<orvanta::CameraSettings> chosen_camera() {
    orvanta::CameraSettings camera;
    camera.api_key = std_text(widgets_["api_key"].line ? widgets_["api_key"].line->text() : QString());
    const int index = camera_choice_->currentData().toInt();
    if (index >= 0) {
      camera.index = index;
      return camera;
    }
    const auto text = [this](const char* name) { return std_text(widgets_[name].line->text()); };
    CameraAddress address{std::string(orvanta::trim_white_space(text(orvanta::CAMERA_URL_SETTING))),
                          text(CAMERA_USER_FIELD), text(CAMERA_PASSWORD_FIELD)};
    if (address.address.empty()) return std::nullopt;
    std::optional<std::string> url = camera_url_with_login(address);
    if (!url) return std::nullopt;
    camera.url = std::move(*url);
    return camera;
  }

  // The camera in the window's words, its address as entered without the
  // user and password: "Camera 1", "The camera at rtsp://cam/stream".
  static std::string said_camera(const orvanta::CameraSettings& camera) {
    if (camera.url.empty()) return "Camera " + std::to_string(camera.index);
    orvanta::CameraSettings address;
    address.url = split_camera_url(camera.url).address;
    return "The camera at " + status_camera_name(address);
  }

  void on_test_camera() {
    camera_picture_->clear();
    const std::optional<orvanta::CameraSettings> camera = chosen_camera();
    if (!camera) {
      camera_answer_->setText("Enter the network camera's address first");
      return;
    }
    tested_name_ = said_camera(*camera);
    if (const std::optional<AgentStatus> agent = running_agent(setup_.agent_folder)) {
      // Only one program can hold a camera: the agent's picture is the test.
      if (agent->camera != status_camera_name(*camera)) {
        camera_answer_->setText("The agent is watching " + qt_text(agent->camera) + ": stop it to test another camera");
        return;
      }
      camera_answer_->setText("The agent is watching this camera; its picture follows");
      testing_ = true;
      tested_since_unix_ = static_cast<std::int64_t>(std::time(nullptr));
      ask_for_preview();
      shown_figures_.clear();
      return;
    }
    testing_ = true;
    camera_answer_->setText(qt_text("Opening " + tested_name_ + "..."));
    failed_camera_.reset();
    start_own_source(*camera);
  }

  // Whose picture shows: the agent's while one runs, which owns the camera
  // (the window's own source then goes at once); else, on the motion page,
  // the window's own of the camera chosen.
  void follow_agent() {
    const std::optional<orvanta::CameraSettings> camera = chosen_camera();
    if (running_agent(setup_.agent_folder)) {
      if (own_source_) {
        drop_own_source("The agent has started and holds the camera now");
        shown_figures_.clear();
      }
      return;
    }
    if (own_source_ && (!camera || !same_camera(*camera, own_camera_))) drop_own_source("");
    const bool motion_page = tabs_->currentWidget() && tabs_->currentWidget()->isAncestorOf(preview_);
    if (own_source_ || !motion_page || !camera) return;
    if (failed_camera_ && same_camera(*failed_camera_, *camera)) return;
    start_own_source(*camera);
  }

  // Gives the camera back; a test still waiting for its picture ends with
  // `answer`.
  void drop_own_source(const QString& answer) {
    own_source_.reset();
    if (testing_) {
      testing_ = false;
      camera_answer_->setText(answer);
    }
  }

  void start_own_source(const orvanta::CameraSettings& camera) {
    own_source_.reset();
    own_camera_ = camera;
    const int generation = ++own_generation_;
    long long min_motion_area = 0;
    if (const FieldWidgets& field = widgets_["min_motion_area"]; field.line) {
      min_motion_area = std::atoll(std_text(field.line->text()).c_str());
    }
    // The handlers run on the source's thread: what they hand over is shown
    // on the window's, unless a newer source has come since.
    own_source_ = std::make_unique<orvanta::PreviewSource>(
        camera, min_motion_area,
        [this, generation](const orvanta::PreviewPicture& picture) {
          QImage image = QImage::fromData(picture.jpeg.data(), static_cast<int>(picture.jpeg.size()), "JPG");
          PreviewFigures figures = window_figures(picture.figures);
          QMetaObject::invokeMethod(
              this,
              [this, generation, image = std::move(image), figures = std::move(figures)]() mutable {
                if (generation == own_generation_ && own_source_ && !image.isNull()) {
                  show_picture(std::move(image), figures);
                }
              },
              Qt::QueuedConnection);
        },
        [this, generation] {
          QMetaObject::invokeMethod(
              this, [this, generation] { own_source_failed(generation); }, Qt::QueuedConnection);
        });
  }

  void own_source_failed(int generation) {
    if (generation != own_generation_ || !own_source_) return;
    own_source_.reset();
    failed_camera_ = own_camera_;
    const QString said = qt_text(said_camera(own_camera_) + " does not open");
    preview_->show_message(said);
    motion_now_->setText("now: -");
    if (testing_) {
      testing_ = false;
      camera_answer_->setText(said);
    }
  }

  void read_preview() {
    // The window's own source shows its pictures itself.
    if (own_source_) {
      preview_->setToolTip("");
      return;
    }
    const fs::path folder = setup_.agent_folder / PREVIEW_FOLDER;
    // The figures change with every picture the agent publishes (its time
    // only once a second).
    std::string figures_text = file_text(folder / PREVIEW_FIGURES_FILE);
    const std::optional<PreviewFigures> figures = parse_preview_figures(figures_text);
    if (!figures) return;
    const std::int64_t age = static_cast<std::int64_t>(std::time(nullptr)) - figures->updated_unix;
    // A test of the agent's camera waits for a picture taken since.
    const bool before_test = testing_ && figures->updated_unix < tested_since_unix_ - 1;
    if (figures_text != shown_figures_ && !before_test) {
      QImage picture(qt_path(folder / PREVIEW_IMAGE_FILE));
      // Read between the agent's writes of the two, the picture may be of
      // another size: the next pass shows them together.
      if (picture.isNull() || picture.width() != figures->width || picture.height() != figures->height) return;
      shown_figures_ = std::move(figures_text);
      show_picture(std::move(picture), *figures);
    }
    preview_->setToolTip(age > PREVIEW_STALE_SECONDS ? "This picture is old: the agent has stopped sending it." : "");
  }

  const SettingsWindowSetup setup_;
  SettingsForm form_;
  std::map<std::string, FieldWidgets> widgets_;
  QTabWidget* tabs_ = nullptr;
  QComboBox* camera_choice_ = nullptr;
  QPushButton* test_camera_ = nullptr;
  QLabel* camera_answer_ = nullptr;
  QLabel* camera_picture_ = nullptr;
  // A test waits for the next picture, of the camera it names so.
  bool testing_ = false;
  std::string tested_name_;
  std::int64_t tested_since_unix_ = 0;
  PreviewView* preview_ = nullptr;
  QLabel* motion_now_ = nullptr;
  QPushButton* test_upload_ = nullptr;
  QLabel* test_answer_ = nullptr;
  QProcess* check_ = nullptr;
  std::unique_ptr<QTemporaryDir> check_folder_;
  QTimer request_timer_;
  QTimer read_timer_;
  std::string shown_figures_;
  // The window's own camera while no agent runs, the camera it opened, and
  // which source that is, so that what an older one sent is not shown.
  std::unique_ptr<orvanta::PreviewSource> own_source_;
  orvanta::CameraSettings own_camera_;
  int own_generation_ = 0;
  // The camera that did not open, not opened again by itself.
  std::optional<orvanta::CameraSettings> failed_camera_;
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
