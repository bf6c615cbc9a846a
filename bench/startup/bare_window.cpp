// The start-up benchmark's baseline: the least a Qt Widgets program does
// before its first window is on screen (an application object, one shown
// top-level widget, the event loop). It runs until it is signalled.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.resize(1440, 1042);
    window.show();
    return app.exec();
}
