import { formatDate } from "../lib/format";
import { activityIcon } from "../lib/view";
import { useAppStore } from "../store/appStore";
import { AppIcon } from "./AppIcon";
import { EmptyState } from "./EmptyState";
import "../styles/activity.css";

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
        <EmptyState
          className="files-empty"
          tile={{ className: "empty-small", icon: "clock", size: 27 }}
          heading="暂无操作记录"
          text="扫描、分析、整理和撤销操作会显示在这里。"
        />
      )}
    </main>
  );
}
