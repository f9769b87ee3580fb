// Searching for instruments (the usbtmc nodes in sysfs) and parsing their resource names.

#include "usbtmc/Session.h"
#include "usbtmc/Sysfs.h"
#include "visa/ResourceExpression.h"
#include "visa/UsbResource.h"

using namespace visa;
using namespace usbtmc;

namespace {

std::vector<std::string> matchingResources(const char *expr, ViStatus &st)
{
    std::vector<std::string> names;
    const ResourceExpression re(expr ? expr : "");
    if (!re.isValid()) {
        st = VI_ERROR_INV_EXPR;
        return names;
    }
    for (const usbtmc::Node &n : scanNodes(root())) {
        const std::string name = formatUsbResource(n.resource);
        if (re.matches(name))
            names.push_back(name);
    }
    st = names.empty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS;
    return names;
}

} // namespace

TMC_EXPORT ViStatus viFindRsrc(ViSession rm, const char *expr, ViFindList *list, ViUInt32 *count, char *desc)
{
    if (!isManager(rm))
        return VI_ERROR_INV_OBJECT;
    if (list)
        *list = 0;
    if (count)
        *count = 0;
    if (desc)
        desc[0] = '\0';
    ViStatus st = VI_SUCCESS;
    std::vector<std::string> names = matchingResources(expr, st);
    if (st < 0)
        return st;
    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!find(s, rm))
        return VI_ERROR_INV_OBJECT;
    if (count)
        *count = ViUInt32(names.size());
    copyName(desc, names.front());
    Session f;
    f.kind = Kind::FindList;
    f.parent = rm;
    f.matches = std::move(names);
    f.next = 1;
    const ViSession h = add(s, std::move(f));
    if (list)
        *list = h;
    return VI_SUCCESS;
}

TMC_EXPORT ViStatus viFindNext(ViFindList list, char *desc)
{
    Sessions &s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    Session *f = find(s, list);
    if (!f || f->kind != Kind::FindList)
        return VI_ERROR_INV_OBJECT;
    if (f->next >= f->matches.size())
        return VI_ERROR_RSRC_NFOUND;
    copyName(desc, f->matches[f->next++]);
    return VI_SUCCESS;
}

TMC_EXPORT ViStatus viParseRsrcEx(ViSession rm, const char *name, ViUInt16 *intfType, ViUInt16 *intfNum,
                                  char *rsrcClass, char *expandedName, char *alias)
{
    if (!isManager(rm))
        return VI_ERROR_INV_OBJECT;
    if (!name)
        return VI_ERROR_INV_PARAMETER;
    const auto r = parseUsbResource(name);
    if (!r)
        return VI_ERROR_INV_RSRC_NAME;
    if (intfType)
        *intfType = VI_INTF_USB;
    if (intfNum)
        *intfNum = ViUInt16(r->board);
    copyName(rsrcClass, "INSTR");
    copyName(expandedName, expandUsbResource(*r));
    copyName(alias, "");
    return VI_SUCCESS;
}

TMC_EXPORT ViStatus viParseRsrc(ViSession rm, const char *name, ViUInt16 *intfType, ViUInt16 *intfNum)
{
    return viParseRsrcEx(rm, name, intfType, intfNum, nullptr, nullptr, nullptr);
}
