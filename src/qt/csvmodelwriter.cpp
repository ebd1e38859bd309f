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
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    stream << '"' << escaped << '"';
}

bool CSVModelWriter::writeFile() {
    // The text is made first and written in one call, so that a short write
    // (a full disk, a size limit) is seen: the stream does not report one.
    QString text;
    QTextStream out(&text);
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
    out.flush();
    // The system locale's encoding, as a text stream on the file would use.
    const QByteArray bytes = text.toLocal8Bit();
    // QSaveFile writes beside the target and renames over it on commit, so a
    // failed write never truncates the file a user already had.
    QSaveFile file(m_filename);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    // The device buffers: only the flush shows whether the bytes reached the
    // file, and commit would rename a short file over the target.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
