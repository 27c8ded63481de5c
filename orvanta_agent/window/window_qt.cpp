// The agent's window on Qt: title, two labels and a stop button in a fixed
// window, laid out as window.h says. The event loop ends when the window is
// destroyed.
//
// Qt closes a window on a close request before anyone can refuse it, so the
// close box is caught as the application's last window closing, which also
// covers Alt+F4 and the taskbar's "Close". Other threads reach the window only
// through calls queued on the application object, which run on the GUI thread.
#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "icon_drawing.h"
#include "window.h"
#include "window_gui.h"

namespace orvanta::window_gui {

namespace {

QPointer<QWidget> WINDOW;

orvanta_icon::IconState icon_state(HealthState state) {
  switch (state) {
    case HealthState::attention:
      return orvanta_icon::IconState::attention;
    case HealthState::not_monitoring:
      return orvanta_icon::IconState::not_monitoring;
    case HealthState::paused:
      return orvanta_icon::IconState::paused;
    case HealthState::monitoring:
      break;
  }
  return orvanta_icon::IconState::monitoring;
}

// The state's icon at each size the desktop may show it (title bar,
// taskbar, window switcher), drawn as the tray's and the Windows programs'
// icon file are.
QIcon state_icon(HealthState state) {
  QIcon icon;
  for (const int size : orvanta_icon::PROGRAM_ICON_SIZES) {
    const orvanta_icon::RgbaImage image = orvanta_icon::draw_state_icon(size, icon_state(state));
    icon.addPixmap(QPixmap::fromImage(
        QImage(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888).copy()));
  }
  return icon;
}

void apply_texts(QWidget* window) {
  const WindowTexts texts = window_texts();
  window->findChild<QLabel*>("title")->setText(QString::fromStdString(texts.title));
  window->findChild<QLabel*>("info")->setText(QString::fromStdString(texts.info));
  QPushButton* second = window->findChild<QPushButton*>("resume");
  second->setText(QString::fromStdString(window_second_button_text()));
  second->setVisible(window_resume_shown());
  const HealthState state = window_state();
  if (window->property("state").toInt() != static_cast<int>(state) || window->windowIcon().isNull()) {
    window->setProperty("state", static_cast<int>(state));
    window->setWindowIcon(state_icon(state));
  }
}

// A button `characters` characters wide, measured in its own font.
QPushButton* button(const char* text, const char* name, int characters, void (*handler)()) {
  auto* pushed = new QPushButton(text);
  pushed->setObjectName(name);
  pushed->setFixedWidth(pushed->fontMetrics().horizontalAdvance(QString(characters, QLatin1Char('0'))));
  QObject::connect(pushed, &QPushButton::clicked, [handler] { handler(); });
  return pushed;
}

QWidget* build_window() {
  auto* window = new QWidget;
  window->setWindowTitle(WINDOW_TITLE);
  window->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);

  auto* frame = new QVBoxLayout(window);
  frame->setContentsMargins(FRAME_MARGIN, FRAME_MARGIN, FRAME_MARGIN, FRAME_MARGIN);
  frame->setSpacing(0);

  auto* title = new QLabel;
  title->setObjectName("title");
  title->setFont(QFont(WINDOW_FONT, TITLE_POINT_SIZE, QFont::Bold));
  title->setAlignment(Qt::AlignCenter);
  frame->addWidget(title, 0, Qt::AlignHCenter);
  frame->addSpacing(TITLE_SPACE_BELOW);

  auto* info = new QLabel;
  info->setObjectName("info");
  info->setFont(QFont(WINDOW_FONT, INFO_POINT_SIZE));
  info->setAlignment(Qt::AlignCenter);
  frame->addWidget(info, 0, Qt::AlignHCenter);
  frame->addSpacing(INFO_SPACE_BELOW);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(BUTTON_SPACING);
  buttons->addStretch(1);
  buttons->addWidget(button(RESUME_BUTTON_TEXT, "resume", RESUME_BUTTON_CHARACTERS, on_resume));
  buttons->addWidget(button(STOP_BUTTON_TEXT, "stop", STOP_BUTTON_CHARACTERS, on_stop));
  buttons->addStretch(1);
  frame->addLayout(buttons);
  frame->addStretch(1);

  apply_texts(window);
  return window;
}

}  // namespace

void init() {
  if (QCoreApplication::instance()) return;
  // The agent takes no command-line arguments; Qt gets only a program name.
  // Never destroyed: the program ends without running destructors.
  static int argc = 1;
  static char name[] = "orvanta_agent";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

void run_window() {
  QApplication::setQuitOnLastWindowClosed(false);
  QWidget* window = build_window();
  WINDOW = window;
  // The application's own loop: Qt reports the last window closing only to it.
  const auto quit = QObject::connect(window, &QObject::destroyed, qApp, &QCoreApplication::quit);
  const auto close_box = QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [] { on_stop(); });
  window->show();
  QApplication::exec();
  QObject::disconnect(close_box);
  QObject::disconnect(quit);
}

void refresh_texts() {
  QMetaObject::invokeMethod(
      qApp,
      [] {
        if (WINDOW) apply_texts(WINDOW);
      },
      Qt::QueuedConnection);
}

void post_stop() {
  QMetaObject::invokeMethod(
      qApp, [] { on_stop(); }, Qt::QueuedConnection);
}

void destroy_window() {
  if (WINDOW) WINDOW->deleteLater();
}

void post_destroy() {
  QMetaObject::invokeMethod(
      qApp, [] { destroy_window(); }, Qt::QueuedConnection);
}

}  // namespace orvanta::window_gui
