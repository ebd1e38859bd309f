/*
 * Writes a header and the model's rows as quoted fields into a temporary file, then puts it in the
 * target's place. Columns appear in the order of the addColumn calls. Errors are gathered at the
 * end rather than after each field.
 */
#include <qt/csvmodelwriter.h>

#include <QAbstractItemModel>
#include <QSaveFile>
#include <QTextStream>

CSVModelWriter::CSVModelWriter(const QString& filename, QObject* parent)
    : QObject(parent), m_filename(filename) {}

void CSVModelWriter::setModel(const QAbstractItemModel* model) { m_model = model; }

void CSVModelWriter::addColumn(const QString& title, int column, int role) {
    m_columns.append({title, column, role});
}

void CsvWriteField(QTextStream& stream, const QString& value) {
    QString escaped = value;
    // The value say "hi" is written as "say ""hi""".
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    stream << '"' << escaped << '"';
}

bool CSVModelWriter::writeFile() {
    // QSaveFile writes beside the target and renames over it on commit, so a
    // failed write never truncates the file a user already had.
    QSaveFile file(m_filename);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    QTextStream out(&file);

    const int rows = m_model ? m_model->rowCount() : 0;
    for (int i = 0; i < m_columns.size(); ++i) {
        if (i) out << ',';
        CsvWriteField(out, m_columns[i].title);
    }
    out << '\n';
    for (int row = 0; row < rows; ++row) {
        for (int i = 0; i < m_columns.size(); ++i) {
            if (i) out << ',';
            const QVariant data = m_model->index(row, m_columns[i].column).data(m_columns[i].role);
            CsvWriteField(out, data.toString());
        }
        out << '\n';
    }
    // The stream buffers text, so a full disk may show only on this flush; checking the status
    // earlier could miss it.
    out.flush();
    if (out.status() != QTextStream::Ok || file.error() != QFileDevice::NoError) {
        file.cancelWriting();
        return false;
    }
    // The rename happens here and can itself fail.
    return file.commit();
}
