#include "shell/qt/failure_box.h"

#include <QMessageBox>

namespace quenda::shell {

void showFailureBox(QWidget& owner, const Notice& notice)
{
    // Rich text for a bold title and an address kept on one line; every text
    // from the favourites file or the network is escaped, so that none of it
    // is ever taken for markup.
    const auto escaped = [](const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); };
    QString sentence = escaped(notice.sentence);
    if (!notice.address.empty()) {
        const QString address = escaped(notice.address);
        sentence.replace(address, QStringLiteral("<span style=\"white-space:nowrap\">") + address +
                                      QStringLiteral("</span>"));
    }
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(WindowTitle), {}, QMessageBox::Ok, &owner);
    box.setObjectName(QString::fromLatin1(FailureBoxObjectName));
    box.setTextFormat(Qt::RichText);
    box.setText(QStringLiteral("<b>") + escaped(notice.heading) + QStringLiteral("</b>"));
    box.setInformativeText(sentence);
    box.setTextFormat(Qt::RichText);  // for the informative text too, which exists only now
    // Wide enough for an address on a line of its own, under a short title.
    box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 26em; }"));
    if (!notice.details.empty()) box.setDetailedText(QString::fromStdString(notice.details));
    box.setWindowModality(Qt::WindowModal);
    box.exec();
}

}  // namespace quenda::shell
