import { formatDate } from "../lib/format";
import { activityIcon } from "../lib/view";
import { useAppStore } from "../store/appStore";
import { AppIcon } from "./AppIcon";

export function ActivityView() {
  const activity = useAppStore((s) => s.activity);
  return (
    <main className="single-page">
      <div className="single-heading">
        <div className="eyebrow">ACTIVITY</div>
        <h1>操作记录</h1>
        <p>只记录文件操作和状态，不保存完整文档内容。</p>
      </div>
      {activity.length > 0 ? (
        <div className="activity-list">
          {activity.map((entry) => (
            <div className="activity-item" key={entry.id}>
              <span className="activity-icon">
                <AppIcon name={activityIcon(entry.kind)} size={18} />
              </span>
              <div>
                <strong>{entry.message}</strong>
                <span>{entry.kind}</span>
              </div>
              <time>{formatDate(entry.createdAt)}</time>
            </div>
          ))}
        </div>
      ) : (
        <div className="files-empty">
          <div className="empty-small">
            <AppIcon name="clock" size={27} />
          </div>
          <h3>暂无操作记录</h3>
          <p>扫描、分析、整理和撤销操作会显示在这里。</p>
        </div>
      )}
    </main>
  );
}
