// Answers the message boxes that code under test shows, also boxes whose
// button is disabled for a while (the send question): it waits until the
// chosen button is enabled, records every text the Yes button showed on
// the way, and then clicks.
#ifndef TARNVALE_TEST_QT_DIALOG_ANSWERS_H
#define TARNVALE_TEST_QT_DIALOG_ANSWERS_H

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace qttest {

class DialogAnswers {
public:
    struct Seen {
        QString title;
        QString text;
        QString informative;
        QString detailed;
        QMessageBox::Icon icon;
        // The Yes button's texts while it was shown, each with whether the
        // button was enabled then, in order, repeats left out.
        QStringList yes_texts;
    };

    // Each box takes the next answer; once they are used up, OK.
    explicit DialogAnswers(std::deque<QMessageBox::StandardButton> answers)
        : m_answers(std::move(answers)) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
        m_timer.start();
    }

    std::vector<Seen> seen;
    // Runs once for each modal widget that is not a message box (a file
    // dialog); without it such a widget is left alone.
    std::function<void(QWidget*)> other;

private:
    void Tick() {
        QWidget* modal = QApplication::activeModalWidget();
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (modal && !box && other && modal != m_other) {
            m_other = modal;
            other(modal);
            return;
        }
        if (!box) return;
        if (box != m_current) {
            m_current = box;
            seen.push_back({box->windowTitle(),
                            box->text(),
                            box->informativeText(),
                            box->detailedText(),
                            box->icon(),
                            {}});
            m_answer = QMessageBox::Ok;
            if (!m_answers.empty()) {
                m_answer = m_answers.front();
                m_answers.pop_front();
            }
        }
        if (box->property("answered").toBool()) return;
        if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
            const QString text = yes->text() + (yes->isEnabled() ? "" : " disabled");
            if (seen.back().yes_texts.isEmpty() || seen.back().yes_texts.back() != text) {
                seen.back().yes_texts << text;
            }
        }
        QAbstractButton* button = box->button(m_answer);
        if (!button) {
            ADD_FAILURE() << "no such button on " << box->windowTitle().toStdString();
            box->setProperty("answered", true);
            box->reject();
            return;
        }
        if (!button->isEnabled()) return;
        box->setProperty("answered", true);
        button->click();
    }

    std::deque<QMessageBox::StandardButton> m_answers;
    QPointer<QMessageBox> m_current;
    QPointer<QWidget> m_other;
    QMessageBox::StandardButton m_answer{QMessageBox::Ok};
    QTimer m_timer;
};

}  // namespace qttest

#endif  // TARNVALE_TEST_QT_DIALOG_ANSWERS_H
