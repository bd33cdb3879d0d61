#pragma once

#include <Poco/Dynamic/Struct.h>

#include <QDataStream>
#include <QList>
#include <QString>

#include <vector>

namespace ZYN {

// The client-facing copy of one exclusion template.
class ExclusionTemplateInfo {
    public:
        ExclusionTemplateInfo() = default;
        explicit ExclusionTemplateInfo(const QString &templ, bool warning = false, bool def = false);

        const QString &templ() const { return _templ; }
        void setTempl(const QString &templ) { _templ = templ; }
        bool warning() const { return _warning; }
        void setWarning(bool warning) { _warning = warning; }
        bool def() const { return _def; }
        void setDef(bool def) { _def = def; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        // An absent "default" reads as false.
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        QString _templ;
        bool _warning = false;
        bool _def = false;

        friend QDataStream &operator<<(QDataStream &out, const ExclusionTemplateInfo &info);
        friend QDataStream &operator>>(QDataStream &in, ExclusionTemplateInfo &info);
};

QDataStream &operator<<(QDataStream &out, const ExclusionTemplateInfo &info);
QDataStream &operator>>(QDataStream &in, ExclusionTemplateInfo &info);
QDataStream &operator<<(QDataStream &out, const QList<ExclusionTemplateInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<ExclusionTemplateInfo> &list);

// On the way to the client: every template in normalisation form C, each text once. The first record
// of a group equal after normalisation survives with its own flags; the order is kept.
void normalizeTemplateList(std::vector<ExclusionTemplateInfo> &templates);

// On the way from the client: each template replaced by one record per spelling that differs only
// by normalisation, segment by segment ('/' separates segments). Groups follow the input order.
void expandTemplateNormalizations(std::vector<ExclusionTemplateInfo> &templates);

} // namespace ZYN
