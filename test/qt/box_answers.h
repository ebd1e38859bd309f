// Answers the message boxes that code under test shows, as they show up,
// and records each one's title, text and icon.
#ifndef TARNVALE_TEST_QT_BOX_ANSWERS_H
#define TARNVALE_TEST_QT_BOX_ANSWERS_H

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <deque>
#include <utility>
#include <vector>

namespace qttest {

// Answers each message box as it shows up and records it: questions in
// order from the list, other boxes with OK.
class BoxAnswers {
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };

    explicit BoxAnswers(std::deque<QMessageBox::StandardButton> answers)
        : m_answers(std::move(answers)) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->property("answered").toBool()) return;
            box->setProperty("answered", true);
            seen.push_back({box->windowTitle(), box->text(), box->icon()});
            // Questions take the next answer; every other box its OK.
            QMessageBox::StandardButton answer = QMessageBox::Ok;
            if (box->button(QMessageBox::Yes) && !m_answers.empty()) {
                answer = m_answers.front();
                m_answers.pop_front();
            }
            if (QAbstractButton* button = box->button(answer)) {
                button->click();
            } else {
                ADD_FAILURE() << "no such button on " << box->windowTitle().toStdString();
                box->reject();
            }
        });
        m_timer.start();
    }

    std::vector<Seen> seen;

private:
    std::deque<QMessageBox::StandardButton> m_answers;
    QTimer m_timer;
};

}  // namespace qttest

#endif  // TARNVALE_TEST_QT_BOX_ANSWERS_H
